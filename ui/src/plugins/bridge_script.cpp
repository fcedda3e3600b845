/*
 * Supplies the JavaScript that links a page to the native side. `invoke` posts a command and its
 * arguments as JSON text to the qvBridge message handler, and the envelope that comes back
 * resolves or rejects the promise. Page functions are kept in a table under numbers, and
 * runCallback finds them by number. A second table ties event ids to those numbers, so removing a
 * listener also removes its callback. Link clicks and alerts use the same `invoke`.
 */
#include "plugins/bridge_script.h"

namespace installer_ui::plugins {

// The click handler takes over only left clicks that ask for a new context, by a _blank target,
// Ctrl or Shift, and only for http, https, mailto and tel. Other clicks keep their usual effect,
// as do those the page has already cancelled, so the page's own handlers come first.
std::string_view bridge_script() {
    // A second run in the same window returns at the guard, which keeps the tables and numbering
    // intact. `settle` returns false for text that is no envelope, such as "5" or "{}", and the
    // caller then rejects with its own text. A listen answer is remembered before the promise
    // resolves, so unregisterListener can find the event id as soon as the page has it. A one-time
    // callback leaves the table before it runs, so it cannot run twice.
    static constexpr std::string_view script = R"JS((function () {
  'use strict';
  if (window.__QV_BRIDGE__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.qvBridge;
  var post = channel ? channel.postMessage.bind(channel) : null;

  var callbacks = new Map();
  var nextCallback = 1;
  function transformCallback(fn, once) {
    var id = nextCallback++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, data) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try { if (typeof entry.fn === 'function') entry.fn(data); } catch (e) { console.error(e); }
  }

  // event name -> Map(event id -> callback id)
  var listeners = new Map();
  function remember(event, eventId, handler) {
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(eventId, handler);
  }
  function unregisterListener(event, eventId) {
    var byId = listeners.get(event);
    if (!byId) return;
    var handler = byId.get(eventId);
    byId.delete(eventId);
    if (handler !== undefined) unregisterCallback(handler);
  }

  function invoke(cmd, args) {
    if (args === undefined || args === null) args = {};
    return new Promise(function (resolve, reject) {
      if (!post) { reject('The installer bridge is not available in this page'); return; }
      var message;
      try { message = JSON.stringify({ cmd: String(cmd), args: args }); }
      catch (e) { reject(String(e)); return; }
      // The window answers with the envelope's JSON text as the message of the reply's error
      // (it hands WebKit no script values); an error that is no envelope is WebKit's own.
      function settle(text) {
        var answer = null;
        try { answer = JSON.parse(text); } catch (e) { return false; }
        if (answer === null || typeof answer !== 'object' || typeof answer.ok !== 'boolean') return false;
        if (answer.ok) {
          if (cmd === 'plugin:event|listen' && typeof answer.value === 'number') {
            remember(args.event, answer.value, args.handler);
          }
          resolve(answer.value);
        } else {
          reject(answer.error);
        }
        return true;
      }
      post(message).then(function (reply) {
        if (!settle(reply)) reject('Malformed answer from the installer');
      }, function (e) {
        var text = e && e.message ? e.message : String(e);
        if (!settle(text)) reject(text);
      });
    });
  }

  Object.defineProperty(window, '__QV_EVENT_PLUGIN_INTERNALS__', {
    value: Object.freeze({ unregisterListener: unregisterListener }),
    writable: false, configurable: false
  });
  Object.defineProperty(window, '__QV_BRIDGE__', {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      runCallback: runCallback
    }),
    writable: false, configurable: false
  });

  // Links that open a new browsing context go to the desktop's browser.
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var node = e.target;
    while (node && !(node.tagName && node.tagName.toLowerCase() === 'a')) node = node.parentElement;
    if (!node || !node.href) return;
    if (!(node.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(node.href, window.location.href); } catch (_) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) { console.error(err); });
  });

  // The page's alert becomes a native message box.
  window.alert = function (message) {
    invoke('plugin:dialog|message', { message: String(message) }).catch(function (err) { console.error(err); });
  };
})();
)JS";
    // The view points at a literal with static storage, so it stays valid for the whole run and
    // callers need no copy.
    return script;
}

}  // namespace installer_ui::plugins
