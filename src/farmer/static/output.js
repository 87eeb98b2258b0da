// Follows a running check's output on the check page: the event stream named by
// #live-output's data-stream, each message appended as text, until "done" shows the end.
(function () {
  "use strict";
  var out = document.getElementById("live-output");
  var eof = document.getElementById("live-eof");
  if (!out || !eof) return;
  var source = new EventSource(out.getAttribute("data-stream"));
  source.onmessage = function (ev) {
    out.appendChild(document.createTextNode(JSON.parse(ev.data)));
  };
  source.addEventListener("done", function () {
    eof.hidden = false;
    source.close();
  });
})();
