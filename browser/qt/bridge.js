// Installed into every document before its own scripts run (main world,
// sub-frames too). Asks the browser for this document's page values and
// functions; each function call is a synchronous round trip through the
// page's prompt channel. Only this script knows the run's key, which opens
// a document's context; the browser answers with a token for this document
// alone, which every call carries with the document's current address.
// Documents the browser does not serve get nothing.
(function () {
  'use strict';
  var PREFIX = '\u0001orvale-bridge\u0001';
  var KEY = '@BRIDGE_KEY@';
  var stringify = JSON.stringify, parse = JSON.parse, toText = String;
  var MAX_ARG = 255;

  function argText(v) {
    var t = (typeof v === 'string') ? v : (typeof v === 'number' || typeof v === 'boolean') ? toText(v) : '';
    return t.length > MAX_ARG ? t.substring(0, MAX_ARG) : t;
  }

  function makeFunction(ask, w, token, name) {
    return function () {
      var args = [];
      for (var i = 0; i < arguments.length; i++) args.push(argText(arguments[i]));
      var answer = ask({ op: 'call', token: token, href: toText(w.location.href), fn: name, args: args });
      if (answer === null) throw new Error('Function ' + name + ' is not available');
      if (answer.exception !== undefined) throw new Error(answer.exception);
      return answer.value;
    };
  }

  // parentToken: the token of the document that made w (an about:blank
  // frame written by its parent's script), else none.
  function install(w, parentToken) {
    var ask;
    try {
      if (Object.prototype.hasOwnProperty.call(w, '__orvaleBridge')) return;
      var prompt = w.prompt;
      ask = function (request) {
        var text = prompt.call(w, PREFIX + stringify(request), '');
        if (typeof text !== 'string' || text === '') return null;
        return parse(text);
      };
    } catch (e) {
      return;  // another origin's window
    }
    var request = { op: 'context', key: KEY, href: toText(w.location.href), main: w === w.top };
    if (parentToken !== undefined) request.parent = parentToken;
    var context = ask(request);
    // A frame refused on its own may still be served as its maker's.
    if (context !== null || parentToken !== undefined) Object.defineProperty(w, '__orvaleBridge', { value: true });
    if (context === null) return;
    for (var i = 0; i < context.props.length; i++) {
      var p = context.props[i];
      w[p.name] = (p.type === 'function') ? makeFunction(ask, w, context.token, p.fn) : p.value;
    }
    patchAccess(w, context.token);
  }

  // Frames that scripts create without loading anything (about:blank) get
  // the script late or never: install on access, as their maker's.
  function patchAccess(w, token) {
    try {
      var proto = w.HTMLIFrameElement.prototype;
      var d = Object.getOwnPropertyDescriptor(proto, 'contentWindow');
      Object.defineProperty(proto, 'contentWindow', {
        configurable: true, enumerable: d.enumerable,
        get: function () { var cw = d.get.call(this); if (cw) install(cw, token); return cw; }
      });
    } catch (e) {
      // a sealed window keeps its own accessors
    }
  }

  install(window);
})();
