// Checks a built site in headless Chromium, as tools/check-site runs it:
//
//   node check-site.js NODE_MODULES CHROMIUM SITE SHOTS
//
// serves SITE on 127.0.0.1 (a port the system picks) and checks
//
// - links: every href and src of every page that points into the site
//   names a file that exists, and its #fragment an id on that page; a
//   script, style sheet, image or frame from outside the site fails (the
//   pages must work offline); links out of the site are not followed;
// - every page in the browser: it loads, logs no console error, throws no
//   error, every request it makes succeeds and stays on 127.0.0.1, and
//   every <img> has loaded with a nonzero natural size;
// - screenshots of the home page, a reference page and the article at a
//   desktop (1280 x 900) and a phone (390 x 844) size, written to SHOTS.
//
// Prints a line per failure and ends with "N passed, N failed".
"use strict";
const fs = require("fs");
const http = require("http");
const path = require("path");

const [modules, chromiumPath, siteArg, shotsArg] = process.argv.slice(2);
const { chromium } = require(path.join(modules, "playwright-core"));
const site = path.resolve(siteArg);
const shots = path.resolve(shotsArg);
const pageTimeout = 30000;

let passed = 0;
let failed = 0;
function check(ok, what, problems) {
  if (ok) {
    passed++;
  } else {
    failed++;
    console.log(`failed: ${what}`);
    for (const p of (problems || []).slice(0, 20)) console.log(`  ${p}`);
    if (problems && problems.length > 20) console.log(`  ... and ${problems.length - 20} more`);
  }
}

function walk(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? walk(p) : [p];
  });
}

const types = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css",
  ".json": "application/json", ".svg": "image/svg+xml", ".png": "image/png",
  ".jpg": "image/jpeg", ".gif": "image/gif", ".woff": "font/woff", ".woff2": "font/woff2",
  ".ttf": "font/ttf", ".eot": "application/vnd.ms-fontobject", ".otf": "font/otf",
  ".xml": "application/xml", ".txt": "text/plain", ".pdf": "application/pdf",
};

// A target inside the site: the file it names (a folder's index.html), or null.
function siteFile(rel) {
  let p = path.join(site, decodeURIComponent(rel));
  if (!p.startsWith(site)) return null;
  if (fs.existsSync(p) && fs.statSync(p).isDirectory()) p = path.join(p, "index.html");
  return fs.existsSync(p) && fs.statSync(p).isFile() ? p : null;
}

// ids (and a names) of a page, read once.
const idCache = new Map();
function idsOf(file) {
  if (!idCache.has(file)) {
    const html = fs.readFileSync(file, "utf8");
    const ids = new Set();
    for (const m of html.matchAll(/\s(?:id|name)\s*=\s*["']([^"']+)["']/g)) ids.add(m[1]);
    idCache.set(file, ids);
  }
  return idCache.get(file);
}

function checkLinks(file) {
  const html = fs.readFileSync(file, "utf8")
    .replace(/<!--[\s\S]*?-->/g, "")
    .replace(/<(script|style)\b[^>]*>[\s\S]*?<\/\1>/g, (m) => m.replace(/>[\s\S]*<\//, "></"));
  const problems = [];
  const base = new URL("http://site/" + path.relative(site, file).split(path.sep).join("/"));
  for (const m of html.matchAll(/<(\w+)\b([^>]*)>/g)) {
    const tag = m[1].toLowerCase();
    for (const a of m[2].matchAll(/\s(href|src)\s*=\s*(?:"([^"]*)"|'([^']*)')/gi)) {
      const value = (a[2] !== undefined ? a[2] : a[3]).replace(/&amp;/g, "&").trim();
      if (!value || /^(mailto|javascript|data|tel):/i.test(value)) continue;
      const isResource = a[1].toLowerCase() === "src" || (tag === "link" && /stylesheet|icon/i.test(m[2]));
      const url = new URL(value, base);
      if (url.host !== "site") {
        if (isResource) problems.push(`<${tag}> loads ${value} from outside the site`);
        continue;
      }
      const target = siteFile(url.pathname.slice(1));
      if (!target) {
        problems.push(`<${tag}> ${a[1]}="${value}": no such file`);
        continue;
      }
      const frag = url.hash.slice(1);
      if (frag && target.endsWith(".html") && !idsOf(target).has(decodeURIComponent(frag))) {
        problems.push(`<${tag}> ${a[1]}="${value}": no id "${frag}" there`);
      }
    }
  }
  check(problems.length === 0, `links of ${path.relative(site, file)}`, problems);
}

function serve() {
  const missing = [];
  const server = http.createServer((req, res) => {
    const rel = new URL(req.url, "http://x").pathname.slice(1);
    const file = siteFile(rel);
    if (!file) {
      // Browsers ask for /favicon.ico by themselves; the pages name none.
      if (rel !== "favicon.ico") missing.push(req.url);
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": types[path.extname(file).toLowerCase()] || "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({ server, missing, port: server.address().port }));
  });
}

async function checkPage(context, origin, rel) {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`console error: ${msg.text()}`);
  });
  page.on("pageerror", (err) => problems.push(`error thrown: ${err.message}`));
  page.on("requestfailed", (req) => problems.push(`request failed: ${req.url()} (${req.failure() && req.failure().errorText})`));
  page.on("response", (res) => {
    if (res.status() >= 400) problems.push(`HTTP ${res.status()}: ${res.url()}`);
  });
  try {
    const res = await page.goto(`${origin}/${rel}`, { waitUntil: "load", timeout: pageTimeout });
    if (!res || !res.ok()) problems.push(`the page itself: HTTP ${res && res.status()}`);
    // What the page's scripts start on load (MathJax typesetting, the
    // table of contents) gets to finish, or at most the timeout.
    await page.waitForLoadState("networkidle", { timeout: pageTimeout }).catch(() =>
      problems.push("requests still running after 30 s"));
    const images = await page.$$eval("img", (imgs) => imgs.map((i) => ({
      src: i.getAttribute("src"), complete: i.complete, w: i.naturalWidth, h: i.naturalHeight,
    })));
    for (const i of images) {
      if (!i.complete || !i.w || !i.h) problems.push(`image not drawn: ${i.src} (${i.w} x ${i.h})`);
    }
  } catch (err) {
    problems.push(`did not load: ${err.message.split("\n")[0]}`);
  }
  await page.close();
  check(problems.length === 0, `page ${rel} in the browser`, problems);
}

// The search box: typing a function's name lists pages (the index is
// fetched from the site and searched in the page), with no error.
async function checkSearch(browser, origin) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, serviceWorkers: "block" });
  await context.route((url) => url.hostname !== "127.0.0.1", (route) => route.abort());
  const page = await context.newPage();
  const problems = [];
  page.on("console", (msg) => msg.type() === "error" && problems.push(`console error: ${msg.text()}`));
  page.on("pageerror", (err) => problems.push(`error thrown: ${err.message}`));
  try {
    await page.goto(`${origin}/index.html`, { waitUntil: "networkidle", timeout: pageTimeout });
    const box = page.locator("#search-input");
    if (await box.count()) {
      await box.focus();
      await page.waitForLoadState("networkidle", { timeout: pageTimeout });
      await box.pressSequentially("profileClusters", { delay: 20 });
      await page.locator(".aa-suggestion").first().waitFor({ timeout: 10000 });
    } else {
      problems.push("no search box (#search-input) on the home page");
    }
  } catch (err) {
    problems.push(`no suggestions: ${err.message.split("\n")[0]}`);
  }
  await context.close();
  check(problems.length === 0, "the search box finds profileClusters", problems);
}

async function screenshots(browser, origin) {
  fs.mkdirSync(shots, { recursive: true });
  const sizes = { desktop: { width: 1280, height: 900 }, phone: { width: 390, height: 844 } };
  const reference = fs.existsSync(path.join(site, "reference/profileTest.html"))
    ? "reference/profileTest.html" : "reference/index.html";
  const article = fs.existsSync(path.join(site, "articles/quorvel.html"))
    ? "articles/quorvel.html" : "articles/index.html";
  const pages = { home: "index.html", reference, article };
  for (const [size, viewport] of Object.entries(sizes)) {
    const context = await browser.newContext({
      viewport, isMobile: size === "phone", hasTouch: size === "phone",
      deviceScaleFactor: 1, serviceWorkers: "block",
    });
    await context.route((url) => url.hostname !== "127.0.0.1", (route) => route.abort());
    for (const [name, rel] of Object.entries(pages)) {
      const page = await context.newPage();
      const file = path.join(shots, `${name}-${size}.png`);
      let problem = null;
      try {
        await page.goto(`${origin}/${rel}`, { waitUntil: "networkidle", timeout: pageTimeout });
        await page.screenshot({ path: file });
        const stat = fs.statSync(file);
        if (!stat.size) problem = "empty screenshot";
        // The page fits the width: nothing wider than the viewport.
        const width = await page.evaluate(() => document.documentElement.scrollWidth);
        if (width > viewport.width) problem = `the page is ${width} px wide, wider than the ${viewport.width} px screen`;
      } catch (err) {
        problem = err.message.split("\n")[0];
      }
      await page.close();
      check(!problem, `screenshot ${path.relative(process.cwd(), file)} (${rel}, ${viewport.width} x ${viewport.height})`,
        problem ? [problem] : []);
    }
    await context.close();
  }
}

async function main() {
  const pages = walk(site).filter((f) => f.endsWith(".html")).sort();
  check(pages.includes(path.join(site, "index.html")), "the site has a home page (index.html)");
  for (const f of pages) checkLinks(f);

  const { server, missing, port } = await serve();
  const origin = `http://127.0.0.1:${port}`;
  const root = typeof process.getuid === "function" && process.getuid() === 0;
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    chromiumSandbox: !root,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, serviceWorkers: "block" });
    // Nothing leaves the machine: a request elsewhere fails (and is reported).
    await context.route((url) => url.hostname !== "127.0.0.1", (route) => route.abort());
    for (const f of pages) await checkPage(context, origin, path.relative(site, f).split(path.sep).join("/"));
    await context.close();
    await checkSearch(browser, origin);
    await screenshots(browser, origin);
  } finally {
    await browser.close();
    server.close();
  }
  check(missing.length === 0, "every file the pages asked the server for exists",
    [...new Set(missing)].map((u) => `not found: ${u}`));
  console.log(`check-site: screenshots in ${shots}`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
}

main().catch((err) => {
  console.log(`check-site: ${err.stack || err}`);
  console.log(`${passed} passed, ${failed + 1} failed`);
  process.exitCode = 1;
});
