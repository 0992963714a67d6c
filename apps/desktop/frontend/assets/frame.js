// What every page does with the window frame it draws (frame.css) and the helpers the pages
// share. Loaded before the page's own scripts.
var TorvaneFrame = (function () {
  var app = window.torvane.App, rt = window.torvane.runtime;
  var $ = function (id) { return document.getElementById(id); };

  // The title bar's buttons, strip and help menu (where the page has one). `close` is what the
  // close button does.
  function wire(close) {
    $("minimise").addEventListener("click", function () { rt.WindowMinimise(); });
    // The window has no frame of its own: the title bar's strip moves it.
    document.querySelector(".drag").addEventListener("mousedown", function (e) { if (e.button === 0) rt.WindowStartMove(e.screenX, e.screenY); });
    $("close").addEventListener("click", close);
    if ($("help-docs")) $("help-docs").addEventListener("click", function () { rt.BrowserOpenURL(TORVANE_LINKS.console + "/docs"); });
    if ($("help-contact")) $("help-contact").addEventListener("click", function () { rt.BrowserOpenURL(TORVANE_LINKS.site + "/contact"); });
  }
  // The status bar's version, once it arrives; "loading..." until then.
  function showVersion() {
    app.GetVersion().then(function (v) { if (v && v.display) $("sb-version").textContent = v.display; }, function () {});
  }
  // Why a call to the agent found none to answer it: "refused" when this user may not reach
  // it (the program then answers with the line saying whom its access list admits, or which
  // folder on the way to its socket keeps the user out), "down" when the pipe client could
  // not dial (the agent is not running), "" otherwise.
  function unreachable(e) {
    var t = String(e);
    if (t.indexOf("accepts connections only from") >= 0 || t.indexOf("does not let this user in") >= 0) return "refused";
    if (t.toLowerCase().indexOf("dial pipe") >= 0) return "down";
    return "";
  }
  // Whether a call failed because the agent did not answer within its time (the program's
  // client then gives up on the connection it waited on).
  var TIMED_OUT = ["did not answer in time", "context deadline exceeded", "i/o timeout", "use of closed network connection"];
  function timedOut(e) {
    var t = String(e);
    return TIMED_OUT.some(function (x) { return t.indexOf(x) >= 0; });
  }
  // The rule of every page's status poll: a refused or undialled call says at once that no
  // status can be had; a failure that says nothing of the agent (a time-out, say) leaves the
  // last status in place for a while, and once none has arrived for SILENT_MS the page no
  // longer claims it ("silent"). The status call gives up after twice its 3 s time-out, so an
  // agent that hangs is shown as such at its first failure.
  var SILENT_MS = 5000;
  function statusWatch() {
    var lastAnswer = Date.now();
    return {
      answered: function () { lastAnswer = Date.now(); },
      // The kind of a failed poll: "refused", "down", "silent", or "" while the last status holds.
      failed: function (e) {
        var kind = unreachable(e);
        if (!kind && Date.now() - lastAnswer >= SILENT_MS) kind = "silent";
        return kind;
      },
    };
  }
  // Runs fn at once and every ms while the page is shown. What a hidden page would show nobody
  // sees: its polls rest until the window is shown again, and run at once then.
  function every(fn, ms) {
    var timer = null;
    function start() { if (timer === null && !document.hidden) { fn(); timer = setInterval(fn, ms); } }
    document.addEventListener("visibilitychange", function () {
      if (!document.hidden) { start(); return; }
      clearInterval(timer); timer = null;
    });
    start();
  }
  function signedIn(l) { return !!(l && l.authorized && l.agent_id); }
  // A page for signed-in users goes to the sign-in page once the agent says nobody is; a failed
  // call (agent momentarily unreachable) changes nothing. `then` gets the answer otherwise.
  function gate(then) {
    app.LoginStatus().then(function (l) {
      if (!signedIn(l)) { window.location.href = "login.html"; return; }
      if (then) then(l);
    }, function () {});
  }
  // A time from the agent in the user's own zone and format; "-" for none, the text itself when
  // it is no time.
  function localTime(text) {
    if (!text) return "-";
    var d = new Date(text);
    return isNaN(d.getTime()) ? String(text) : d.toLocaleString();
  }
  // Polls write the same values again and again; an element is touched only when its text
  // changes, so that nothing is laid out and painted again for nothing.
  function setText(e, text) { if (e.textContent !== text) e.textContent = text; }
  // cls: "ok", "pending", "warn", or none for a plain badge.
  function badge(e, text, cls) {
    setText(e, text);
    var name = "badge" + (cls ? " " + cls : "");
    if (e.className !== name) e.className = name;
  }

  // The organisation's lock, drawn: a machine without an emoji font (Debian's default fonts
  // have none) shows the lock character as an empty box. Each element marked data-lock gets
  // one in front of its text.
  var LOCK = '<svg class="lock-icon" width="11" height="12" viewBox="0 0 11 12" aria-hidden="true">' +
    '<rect x="1" y="5" width="9" height="7" rx="1.5" fill="currentColor"/>' +
    '<path d="M3 5 V3.5 a2.5 2.5 0 0 1 5 0 V5" fill="none" stroke="currentColor" stroke-width="1.4"/></svg>';
  function drawLocks() {
    document.querySelectorAll("[data-lock]").forEach(function (e) {
      if (!e.querySelector(".lock-icon")) e.insertAdjacentHTML("afterbegin", LOCK);
    });
  }

  return { wire: wire, showVersion: showVersion, unreachable: unreachable, timedOut: timedOut, statusWatch: statusWatch, every: every,
           signedIn: signedIn, gate: gate, localTime: localTime, setText: setText, badge: badge, drawLocks: drawLocks };
})();
