// The dashboard's page script. Every page works without it; it rewrites relative ages, copies
// text, opens whole table rows, loads more rows in place, toggles every diff file with "\",
// and posts ajax-post forms without a round trip. Loaded async, so it listens on the document.
(function () {
  "use strict";

  var months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

  // The same texts and thresholds as the server's relative times.
  function reltime(t, now) {
    var d = (now - t) / 1000;
    if (d < 5) return "<5s ago";
    if (d < 120) return Math.round(d) + "s ago";
    if (d < 7200) return Math.round(d / 60) + "m ago";
    if (d < 48 * 3600) return Math.round(d / 3600) + "h ago";
    if (d < 90 * 86400) return Math.round(d / 86400) + "d ago";
    var at = new Date(t);
    return months[at.getMonth()] + " " + at.getFullYear();
  }
  function rewriteAges(root) {
    var now = Date.now();
    var times = (root || document).querySelectorAll("time[datetime]");
    for (var i = 0; i < times.length; i++) {
      var t = Date.parse(times[i].getAttribute("datetime"));
      if (isNaN(t)) continue;
      var text = reltime(t, now);
      if (times[i].textContent !== text) times[i].textContent = text;
    }
  }
  setInterval(rewriteAges, 5000);
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", function () { rewriteAges(); });
  } else {
    rewriteAges();
  }

  // An Ajax-Location answer is followed only when it names an http(s) address on this origin.
  function sameOrigin(url) {
    try {
      var u = new URL(url, location.href);
      return (u.protocol === "http:" || u.protocol === "https:") && u.origin === location.origin;
    } catch (e) {
      return false;
    }
  }

  // Same-origin requests carrying the page's address. An answer with Ajax-Location replaces the
  // page and yields null; anything else yields the response.
  function request(url, opts) {
    opts = opts || {};
    var headers = opts.headers || {};
    headers["Ajax-Referer"] = location.href;
    return fetch(url, {
      method: opts.method || "GET",
      body: opts.body,
      headers: headers,
      credentials: "same-origin",
      cache: "no-store",
    }).then(function (resp) {
      var to = resp.headers.get("Ajax-Location");
      if (to && sameOrigin(to)) {
        location.replace(to);
        return null;
      }
      return resp;
    });
  }
  window.kelvaneRequest = request;

  function modified(ev) {
    return ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey;
  }

  function copy(text, button) {
    function done() {
      var label = button.textContent;
      if (button.getAttribute("data-label") === null) button.setAttribute("data-label", label);
      button.textContent = "copied";
      clearTimeout(button._copied);
      button._copied = setTimeout(function () {
        button.textContent = button.getAttribute("data-label");
      }, 3000);
    }
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(done, function () { fallbackCopy(text); done(); });
    } else {
      fallbackCopy(text);
      done();
    }
  }
  function fallbackCopy(text) {
    var area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    try { document.execCommand("copy"); } catch (e) { /* nothing more to try */ }
    document.body.removeChild(area);
  }

  function moreRows(link, ev) {
    var url = link.getAttribute("data-more");
    if (!url || link.getAttribute("data-loading")) return;
    ev.preventDefault();
    link.setAttribute("data-loading", "1");
    var section = link.closest(".repo-sec");
    request(url).then(function (resp) {
      if (resp === null) return;
      if (!resp.ok || !section) throw new Error("more rows: " + resp.status);
      return resp.text().then(function (html) {
        var doc = new DOMParser().parseFromString(html, "text/html");
        var table = section.querySelector("table.rows");
        var rows = doc.querySelectorAll("table.rows tr");
        var body = table ? (table.tBodies[0] || table) : null;
        if (body) {
          for (var i = 0; i < rows.length; i++) body.appendChild(document.importNode(rows[i], true));
        }
        var tail = section.querySelector(".repo-tail");
        var newTail = doc.querySelector(".repo-tail");
        if (tail && newTail) tail.replaceWith(document.importNode(newTail, true));
        else if (tail) tail.remove();
        rewriteAges(section);
        history.replaceState(history.state, "", link.href);
      });
    }).catch(function () {
      location.assign(link.href);
    }).finally(function () {
      link.removeAttribute("data-loading");
    });
  }

  document.addEventListener("click", function (ev) {
    var t = ev.target;
    if (!(t instanceof Element)) return;

    var copier = t.closest("[data-copy], [data-copy-text]");
    if (copier) {
      ev.preventDefault();
      var text = copier.getAttribute("data-copy-text");
      if (text === null) {
        var from = document.getElementById(copier.getAttribute("data-copy"));
        text = from ? from.textContent.trim() : "";
      }
      copy(text, copier);
      return;
    }

    if (modified(ev)) return;

    var more = t.closest(".repo-more a");
    if (more && more.hasAttribute("data-more")) {
      moreRows(more, ev);
      return;
    }

    var row = t.closest("tr.row-link");
    if (row && !t.closest("a, button, input, summary, select, textarea, label")) {
      var sel = window.getSelection && window.getSelection();
      if (sel && !sel.isCollapsed && row.contains(sel.anchorNode)) return;
      var link = row.querySelector(".row-id a");
      if (link) location.assign(link.href);
    }
  });

  // A mouse press on a diff file's summary does not take focus; the keyboard still does.
  document.addEventListener("mousedown", function (ev) {
    var t = ev.target;
    if (t instanceof Element && t.closest(".diff-file > summary")) ev.preventDefault();
  });

  document.addEventListener("submit", function (ev) {
    var form = ev.target;
    if (!(form instanceof HTMLFormElement)) return;
    var url = form.getAttribute("ajax-post");
    if (!url || form._plain) return;
    ev.preventDefault();
    var buttons = form.querySelectorAll("button, input[type=submit]");
    for (var i = 0; i < buttons.length; i++) buttons[i].disabled = true;
    function plain() {
      for (var j = 0; j < buttons.length; j++) buttons[j].disabled = false;
      form._plain = true;
      form.submit();
    }
    request(url, { method: "POST", body: new URLSearchParams(new FormData(form)) }).then(
      function (resp) {
        if (resp !== null) plain();
      },
      plain);
  });

  document.addEventListener("keydown", function (ev) {
    if (ev.key !== "\\" || ev.ctrlKey || ev.metaKey || ev.altKey) return;
    var t = ev.target;
    if (t instanceof Element && t.closest("input, textarea, select, [contenteditable]")) return;
    var all = document.querySelectorAll("details");
    if (all.length === 0) return;
    var anyClosed = false;
    for (var i = 0; i < all.length; i++) if (!all[i].open) anyClosed = true;
    for (var k = 0; k < all.length; k++) all[k].open = anyClosed;
    ev.preventDefault();
  });

  // Regions swapped in by the live-update script get fresh ages at once.
  document.addEventListener("live:pass", function () { rewriteAges(); });
})();
