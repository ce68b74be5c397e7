#pragma once

// The page-side half of the bridge, injected before any page script runs.
// It sits on top of Qt's qwebchannel.js and defines window.korvelHost.
inline constexpr const char* kBridgeScript = R"JS(
(function () {
  "use strict";
  if (window.korvelHost) return;
  var resolveHost;
  var hostReady = new Promise(function (resolve) { resolveHost = resolve; });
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
    resolveHost(bridge);
  });

  function invoke(name, argsJson) {
    return hostReady.then(function (bridge) {
      return new Promise(function (resolve, reject) {
        var id = nextCall++;
        pending.set(id, { resolve: resolve, reject: reject });
        bridge.invoke(id, String(name), String(argsJson));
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
    value: Object.freeze({ invoke: invoke, listen: listen, channel: channel }),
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
