/*
 * Builds the JavaScript that sets up the page's side of the bridge. Calls made before the web
 * channel connects wait on the hostReady promise; later ones go out at once. Each call takes a
 * number from nextCall and leaves its resolve and reject functions in pending, where the reply
 * with that id finds and removes them. Events and channel messages are looked up in listeners and
 * channels in a similar way, and one without a match is ignored. bridge_script_for puts the page's
 * switches in front of this fixed script and returns both as one text.
 */
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// The page-side half of the bridge, injected before any page script runs.
// It sits on top of Qt's qwebchannel.js and defines window.korvelHost.
inline constexpr const char* kBridgeScript = R"JS(
(function () {
  "use strict";
  if (window.korvelHost) return;
  var resolveHost;
  var hostReady = new Promise(function (resolve) { resolveHost = resolve; });
  var connected = null;
  var nextCall = 1, nextChannel = 1;
  var pending = new Map(), listeners = new Map(), channels = new Map();

  new QWebChannel(qt.webChannelTransport, function (channel) {
    var bridge = channel.objects.korvelBridge;
    bridge.reply.connect(function (id, ok, isObject, payload) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(payload);
      else call.reject(isObject ? JSON.parse(payload) : payload);
    });
    bridge.event.connect(function (name, payload) {
      var set = listeners.get(name);
      if (set) Array.from(set).forEach(function (fn) { try { fn(payload); } catch (e) { setTimeout(function () { throw e; }); } });
    });
    bridge.channelMessage.connect(function (id, payload) {
      var fn = channels.get(id);
      if (fn) fn(payload);
    });
    // The calls already waiting leave first, as the promise's callbacks, before any new one.
    connected = bridge;
    resolveHost(bridge);
  });

  function send(bridge, name, argsJson) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      bridge.invoke(id, String(name), String(argsJson));
    });
  }
  // Once connected, a call leaves at once, not when the caller's long task
  // ends: the host answers while the page goes on evaluating.
  function invoke(name, argsJson) {
    if (connected) return send(connected, name, argsJson);
    return hostReady.then(function (bridge) { return send(bridge, name, argsJson); });
  }

  // A binary answer arrives as a one-time token and its length; the bytes come
  // from the scheme handler (fetch cannot read app: addresses, XHR can).
  function invokeBytes(name, argsJson) {
    return invoke(name, argsJson).then(function (json) {
      var answer = JSON.parse(json);
      if (!answer || typeof answer.token !== "string" || typeof answer.length !== "number")
        throw { code: "io", message: "The host did not answer with bytes." };
      return new Promise(function (resolve, reject) {
        var request = new XMLHttpRequest();
        request.open("GET", "app://localhost/__bytes/" + answer.token);
        request.responseType = "arraybuffer";
        var failed = function () { reject({ code: "io", message: "The host's binary answer could not be read." }); };
        request.onload = function () {
          if (request.status === 200 && request.response) resolve({ bytes: request.response, length: answer.length });
          else failed();
        };
        request.onerror = failed;
        request.send();
      });
    });
  }

  function listen(event, fn) {
    var set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    set.add(fn);
    hostReady.then(function (bridge) { bridge.subscribe(event, true); });
    return function () {
      set.delete(fn);
      if (set.size === 0) {
        listeners.delete(event);
        hostReady.then(function (bridge) { bridge.subscribe(event, false); });
      }
    };
  }

  function channel(fn) {
    var id = nextChannel++;
    channels.set(id, fn);
    return { id: id, close: function () { channels.delete(id); } };
  }

  Object.defineProperty(window, "korvelHost", {
    value: Object.freeze({ invoke: invoke, invokeBytes: invokeBytes, listen: listen, channel: channel }),
    writable: false, configurable: false,
  });

  // alert does not wait for the box; confirm answers with a promise.
  window.alert = function (message) {
    invoke("plugin:dialog|message", JSON.stringify({ message: String(message) }));
  };
  window.confirm = function (message) {
    return invoke("plugin:dialog|message", JSON.stringify({ message: String(message), buttons: "OkCancel" }))
      .then(function (json) { return JSON.parse(json) === true; });
  };

  // The program has one window: new windows are refused here, before the web
  // view would wait on a window that never comes.
  window.open = function () { return null; };

  // Links meant for a new window leave through the opener; the rest stay with the page.
  document.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var path = event.composedPath ? event.composedPath() : [];
    var anchor = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i] instanceof HTMLAnchorElement && path[i].href) { anchor = path[i]; break; }
    }
    if (!anchor) return;
    if (anchor.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    var protocol = "";
    try { protocol = new URL(anchor.href).protocol; } catch (e) {}
    event.preventDefault();
    if (["http:", "https:", "mailto:", "tel:"].indexOf(protocol) < 0) return;
    invoke("plugin:opener|open_url", JSON.stringify({ url: anchor.href })).catch(function () {});
  });
})();
)JS";

// The page's own copy of the build switches, read once at start and frozen
// (one page build serves both executables, so it cannot carry them itself).
// korvel-dev only: the privacy model's test pins for the page's own copy, as
// window.korvelTestPrivacyPins (`pins_json` is checked JSON text; empty: none),
// and window.korvelTestHooks, which lets a window test make a view fail.
struct PageSwitches {
    // Reaches the page as cloudSync; off unless the caller sets it.
    bool cloud_sync = false;
    // Reaches the page as voiceEditing, not under this field's name, so a rename here leaves the
    // page's code working.
    bool voice = false;
};

// Joins the switches, the optional test values and kBridgeScript into one script. With cloud_sync
// true and voice false, the page sees window.korvelSwitches as { cloudSync: true, voiceEditing:
// false }. Because the pieces are a single script, a syntax error in an early piece would keep the
// bridge from being defined as well.
inline std::string bridge_script_for(PageSwitches switches, std::string_view pins_json = {}, bool test_hooks = false)
{
    // The property being neither writable nor configurable stops the page from replacing the
    // object; Object.freeze is needed besides, to stop it from changing the two values inside. The
    // std::string around the first choice is there because two plain character pointers cannot be
    // joined with +.
    std::string script = "Object.defineProperty(window, \"korvelSwitches\", { value: Object.freeze({ cloudSync: "
        + std::string(switches.cloud_sync ? "true" : "false") + ", voiceEditing: " + (switches.voice ? "true" : "false")
        + " }), writable: false, configurable: false });\n";
    // Without the flag the property is left out, not set to false, so the page reads undefined.
    if (test_hooks)
        script += "Object.defineProperty(window, \"korvelTestHooks\", { value: true, writable: false, configurable: "
                  "false });\n";
    if (!pins_json.empty())
        script += "Object.defineProperty(window, \"korvelTestPrivacyPins\", { value: Object.freeze(JSON.parse("
            + nlohmann::json(std::string(pins_json)).dump(-1, ' ', true)
            + ")), writable: false, configurable: false });\n";
    // The bridge comes last, so the values above are already defined when window.korvelHost
    // appears, and they stay defined if the bridge part throws, for instance when QWebChannel is
    // missing.
    return script + kBridgeScript;
}
