/* The page's table of contents, as pkgdown 2.0's pages ask for it:
 * Toc.init({$nav: $("#toc"), $scope: $("main h2, main h3, ...")}) fills the
 * nav with a list of links to the headings in scope, each heading of the
 * level below the top one nested under the heading before it. Headings
 * marked data-toc-skip are left out; data-toc-text replaces a heading's
 * text; a heading without an id gets one from its text. It stands in for
 * bootstrap-toc 1.0.1 (same call, same markup), which no package registry
 * the project uses carries. */
(function (window) {
  "use strict";

  function slug(text, taken) {
    var base = text.toLowerCase().replace(/[^a-z0-9]+/g, "-")
      .replace(/^-+|-+$/g, "") || "section";
    var id = base, i = 1;
    while (taken[id] || document.getElementById(id)) id = base + "-" + i++;
    taken[id] = true;
    return id;
  }

  function link(heading, taken) {
    if (!heading.id) heading.id = slug(heading.textContent, taken);
    var a = document.createElement("a");
    a.className = "nav-link";
    a.href = "#" + heading.id;
    a.textContent = heading.getAttribute("data-toc-text") ||
      heading.textContent.trim();
    var li = document.createElement("li");
    li.appendChild(a);
    return li;
  }

  function list() {
    var ul = document.createElement("ul");
    ul.className = "nav nav-pills flex-column";
    return ul;
  }

  window.Toc = {
    init: function (options) {
      var nav = options.$nav && options.$nav[0];
      if (!nav) return;
      var headings = Array.prototype.filter.call(options.$scope || [],
        function (h) { return !h.hasAttribute("data-toc-skip"); });
      if (!headings.length) return;
      var top = Math.min.apply(null, headings.map(function (h) {
        return Number(h.tagName.charAt(1));
      }));
      var taken = {}, root = list(), last = null;
      headings.forEach(function (h) {
        var level = Number(h.tagName.charAt(1));
        if (level === top) {
          last = link(h, taken);
          root.appendChild(last);
        } else if (level === top + 1 && last) {
          var sub = last.querySelector("ul");
          if (!sub) { sub = list(); last.appendChild(sub); }
          sub.appendChild(link(h, taken));
        }
      });
      nav.appendChild(root);
    }
  };
})(window);
