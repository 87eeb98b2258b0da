// Keeps a page's live regions current: every wake on /wake re-fetches each region from its
// fragment URL (the nearest data-live-base + "/" + its id), swapping it only when it changed.
(function () {
  "use strict";
  var banner = document.createElement("div");
  banner.className = "live-down";
  banner.setAttribute("role", "status");
  banner.textContent = "not updating -- reload";
  banner.hidden = true;
  document.body.appendChild(banner);

  var down = false;
  var downTimer = null;
  var waitTimer = null;
  var running = false;
  var again = false;

  function regions() {
    return Array.prototype.slice.call(document.querySelectorAll(".live"));
  }
  function showBanner() {
    var stale = document.querySelector(".live.stale") !== null;
    banner.hidden = !(down || stale);
  }
  regions().forEach(function (el) {
    if (el.getAttribute("data-stale") === "1") el.classList.add("stale");
  });
  showBanner();

  function urlOf(el) {
    if (!el.id) return null;
    var base = el.closest("[data-live-base]");
    if (!base) return null;
    return base.getAttribute("data-live-base") + "/" + el.id;
  }

  function fetchRegion(el, url) {
    var headers = { "Ajax-Referer": location.href };
    var etag = el.getAttribute("data-etag");
    if (etag) headers["If-None-Match"] = etag;
    return fetch(url, { cache: "no-store", credentials: "same-origin", headers: headers }).then(
      function (resp) {
        if (resp.redirected) {
          location.assign(resp.url);
          return false;
        }
        if (resp.status === 304) {
          el.classList.remove("stale");
          return true;
        }
        if (!resp.ok) {
          el.classList.add("stale");
          return true;
        }
        el.classList.remove("stale");
        var tag = resp.headers.get("ETag");
        if (tag) el.setAttribute("data-etag", tag);
        return resp.text().then(function (html) {
          if (el.innerHTML !== html) el.innerHTML = html;
          return true;
        });
      },
      function () {
        el.classList.add("stale");
        return true;
      });
  }

  function pass() {
    running = true;
    var list = regions();
    var i = 0;
    function next() {
      while (i < list.length) {
        var el = list[i++];
        var url = urlOf(el);
        if (url) return fetchRegion(el, url).then(function (goOn) {
          if (goOn) return next();
          return false;
        });
      }
      return Promise.resolve(true);
    }
    next().then(finish, finish);
  }
  function finish() {
    running = false;
    showBanner();
    document.dispatchEvent(new CustomEvent("live:pass"));
    if (again) {
      again = false;
      wake();
    }
  }
  function wake() {
    if (running) {
      again = true;
      return;
    }
    if (waitTimer) clearTimeout(waitTimer);
    waitTimer = setTimeout(function () {
      waitTimer = null;
      pass();
    }, 150);
  }

  // The stream reconnects by itself after a network error; a refused stream (the farmer
  // restarting, a proxy error) closes it, so it is opened again after a few seconds.
  function connect() {
    var source = new EventSource("/wake");
    source.addEventListener("wake", wake);
    source.onerror = function () {
      if (source.readyState === 2) setTimeout(connect, 5000);
      if (downTimer || down) return;
      downTimer = setTimeout(function () {
        downTimer = null;
        down = true;
        showBanner();
      }, 10000);
    };
    source.onopen = function () {
      if (downTimer) {
        clearTimeout(downTimer);
        downTimer = null;
      }
      if (down) {
        down = false;
        showBanner();
        wake();
      }
    };
  }
  connect();
})();
