// Installed into every document before its own scripts run (main world,
// sub-frames too). Asks the browser for this document's page values and
// functions; each function call is a synchronous round trip through the
// page's prompt channel. Only this script knows the run's key, which opens
// a document's context; the browser answers with a token for this document
// alone, which every call carries with the document's current address.
// Documents the browser does not serve get nothing.
//
// The page's own scripts share this world, so the key lives only in this
// closure, and everything that carries it is taken before they run: this
// window's prompt (a frame's own prompt may be the page's by the time it is
// reached), Reflect.apply (Function.prototype.call can be replaced) and
// JSON.stringify applied to strings alone (an object would consult a
// toJSON the page may have put on Object.prototype).
(function () {
  'use strict';
  var PREFIX = '\u0001orvale-bridge\u0001';
  var KEY = '@BRIDGE_KEY@';
  var stringify = JSON.stringify, parse = JSON.parse, toText = String, apply = Reflect.apply;
  var hasOwn = Object.prototype.hasOwnProperty, define = Object.defineProperty;
  var describe = Object.getOwnPropertyDescriptor;
  var ownPrompt = window.prompt, ownWindow = window;
  var MAX_ARG = 255;

  // The request as JSON text, built from strings only: fields is an array
  // literal of names and string or boolean values (a page can hook an
  // array's push, never a literal); tail is JSON text of further members.
  function requestText(fields, tail) {
    var text = '{';
    for (var i = 0; i < fields.length; i += 2) {
      var v = fields[i + 1];
      text += (i ? ',' : '') + stringify(fields[i]) + ':' + (typeof v === 'boolean' ? (v ? 'true' : 'false') : stringify(v));
    }
    return text + tail + '}';
  }

  function ask(fields, tail) {
    var text = apply(ownPrompt, ownWindow, [PREFIX + requestText(fields, tail), '']);
    if (typeof text !== 'string' || text === '') return null;
    return parse(text);
  }

  function argText(v) {
    var t = (typeof v === 'string') ? v : (typeof v === 'number' || typeof v === 'boolean') ? toText(v) : '';
    return t.length > MAX_ARG ? t.substring(0, MAX_ARG) : t;
  }

  function makeFunction(w, token, name) {
    return function () {
      var args = '[';
      for (var i = 0; i < arguments.length; i++) args += (i ? ',' : '') + stringify(argText(arguments[i]));
      var answer = ask(['op', 'call', 'token', token, 'href', toText(w.location.href), 'fn', name], ',"args":' + args + ']');
      if (answer === null) throw new Error('Function ' + name + ' is not available');
      if (answer.exception !== undefined) throw new Error(answer.exception);
      return answer.value;
    };
  }

  // parentToken: the token of the document that made w (an about:blank
  // frame written by its parent's script), else none.
  function install(w, parentToken) {
    var href, main;
    try {
      if (apply(hasOwn, w, ['__orvaleBridge'])) return;
      href = toText(w.location.href);
      main = w === w.top;
    } catch (e) {
      return;  // another origin's window
    }
    var context = ask(['op', 'context', 'key', KEY, 'href', href, 'main', main],
                      parentToken === undefined ? '' : ',"parent":' + stringify(parentToken));
    // A frame refused on its own may still be served as its maker's.
    if (context !== null || parentToken !== undefined) define(w, '__orvaleBridge', { value: true });
    if (context === null) return;
    for (var i = 0; i < context.props.length; i++) {
      var p = context.props[i];
      w[p.name] = (p.type === 'function') ? makeFunction(w, context.token, p.fn) : p.value;
    }
    patchAccess(w, context.token);
  }

  // Frames that scripts create without loading anything (about:blank) get
  // the script late or never: install on access, as their maker's.
  function patchAccess(w, token) {
    try {
      var proto = w.HTMLIFrameElement.prototype;
      var d = describe(proto, 'contentWindow');
      define(proto, 'contentWindow', {
        configurable: true, enumerable: d.enumerable,
        get: function () { var cw = apply(d.get, this, []); if (cw) install(cw, token); return cw; }
      });
    } catch (e) {
      // a sealed window keeps its own accessors
    }
  }

  install(window);
})();
