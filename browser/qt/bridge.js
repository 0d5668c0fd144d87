// Installed into every document before its own scripts run (main world,
// sub-frames too). Asks the browser for this document's page values and
// functions; each function call is a synchronous round trip through the
// page's prompt channel. Documents the browser does not serve get nothing.
(function () {
  'use strict';
  var PREFIX = '\u0001orvale-bridge\u0001';
  var stringify = JSON.stringify, parse = JSON.parse;
  var MAX_ARG = 255;

  function argText(v) {
    var t = (typeof v === 'string') ? v : (typeof v === 'number' || typeof v === 'boolean') ? String(v) : '';
    return t.length > MAX_ARG ? t.substring(0, MAX_ARG) : t;
  }

  function makeFunction(ask, id, name) {
    return function () {
      var args = [];
      for (var i = 0; i < arguments.length; i++) args.push(argText(arguments[i]));
      var answer = ask({ op: 'call', ctx: id, fn: name, args: args });
      if (answer === null) throw new Error('Function ' + name + ' is not available');
      if (answer.exception !== undefined) throw new Error(answer.exception);
      return answer.value;
    };
  }

  function install(w) {
    var ask;
    try {
      if (Object.prototype.hasOwnProperty.call(w, '__orvaleBridge')) return;
      var prompt = w.prompt;
      Object.defineProperty(w, '__orvaleBridge', { value: true });
      ask = function (request) {
        var text = prompt.call(w, PREFIX + stringify(request), '');
        if (typeof text !== 'string' || text === '') return null;
        return parse(text);
      };
    } catch (e) {
      return;  // another origin's window
    }
    var context = ask({ op: 'context', href: String(w.location.href), main: w === w.top });
    if (context === null) return;
    for (var i = 0; i < context.props.length; i++) {
      var p = context.props[i];
      w[p.name] = (p.type === 'function') ? makeFunction(ask, context.id, p.fn) : p.value;
    }
    patchAccess(w);
  }

  // Frames that scripts create without loading anything (about:blank) get
  // the script late or never: install on access.
  function patchAccess(w) {
    try {
      var proto = w.HTMLIFrameElement.prototype;
      var d = Object.getOwnPropertyDescriptor(proto, 'contentWindow');
      Object.defineProperty(proto, 'contentWindow', {
        configurable: true, enumerable: d.enumerable,
        get: function () { var cw = d.get.call(this); if (cw) install(cw); return cw; }
      });
    } catch (e) {
      // a sealed window keeps its own accessors
    }
  }

  install(window);
})();
