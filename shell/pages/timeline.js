// The card browser of the export page: a day picker and, per camera, a
// 24-hour strip of the recordings on the card (drawn on a canvas, so that a
// card of tens of thousands of segments stays quick), thumbnails of the
// day's recordings, a preview player, and a time range dragged on a strip
// that the export can take.
(function () {
  'use strict';
  var $ = function (id) { return document.getElementById(id); };
  var DAY = 86400000, GAP = 30000, SPLIT = 30 * 60000;
  var cameras = [];      // {serial, segments: [{cid, sid, start, end, bytes}], recordings: [...]}
  var days = [];         // local midnights (ms) with recordings, ascending
  var day = 0;           // the day shown
  var selection = null;  // {cameras: [index...], from, to, shown}: what an export takes
  var drag = null;
  var pending = {};      // thumbnails being made: key -> img
  var pollTimer = null;

  function available() {
    return typeof window.list_card === 'function' && typeof window.thumbnail === 'function' &&
      typeof window.preview === 'function';
  }

  function two(n) { return (n < 10 ? '0' : '') + n; }
  // Days and times as the user writes them: the browser's language is the
  // user's locale, as in the From/To fields.
  var DAY_FORMAT = new Intl.DateTimeFormat(undefined, { weekday: 'short', year: 'numeric', month: 'short', day: 'numeric' });
  var CLOCK_FORMAT = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  var HOUR_FORMAT = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
  function clock(ms) { return CLOCK_FORMAT.format(new Date(ms)); }
  function dayText(ms) { return DAY_FORMAT.format(new Date(ms)); }
  // The form of a datetime-local field's value.
  function isoDay(ms) { var d = new Date(ms); return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()); }
  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

  // Each camera's name on the page: the end of its serial, as long as it
  // takes to tell the card's cameras apart (at least 4 characters).
  function shortNames(serials) {
    var longest = serials.reduce(function (m, s) { return Math.max(m, s.length); }, 0);
    for (var k = 4; k < longest; k++) {
      var ends = serials.map(function (s) { return s.slice(-k); });
      if (ends.every(function (e, i) { return ends.indexOf(e) === i; }))
        return serials.map(function (s, i) { return s.length > k ? '…' + ends[i] : s; });
    }
    return serials.slice();
  }
  function length(ms) {
    var s = Math.round(ms / 1000), h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60;
    return (h ? h + ' h ' : '') + (h || m ? m + ' min ' : '') + (s % 60) + ' s';
  }
  function midnight(ms) { var d = new Date(ms); d.setHours(0, 0, 0, 0); return d.getTime(); }
  function nextMidnight(ms) { var d = new Date(ms); d.setHours(24, 0, 0, 0); return d.getTime(); }

  // The listing as the page keeps it: each camera's segments in export
  // order and its recordings as the engine grouped them.
  function take(listing) {
    cameras = [];
    var seen = {};
    var card = (listing.cards || [])[0];
    (card ? card.cameras : []).forEach(function (c) {
      var cam = { serial: c.serial, segments: [], recordings: [] };
      c.clusters.forEach(function (cl) {
        cl.segments.forEach(function (s) {
          cam.segments.push({ cid: cl.cid, sid: s.sid, start: s.start_ms, end: s.end_ms, bytes: s.data_len });
        });
      });
      c.recordings.forEach(function (r) {
        cam.recordings.push({ start: r.start_ms, end: r.end_ms, duration: r.duration_ms, bytes: r.bytes,
                              segments: r.segments, cid: r.cid, sid: r.sid, cid_to: r.cid_to, sid_to: r.sid_to });
        for (var t = midnight(r.start_ms); t < r.end_ms; t = nextMidnight(t)) seen[t] = true;
      });
      // Export order is the cameras' cluster order; a card written over
      // in a circle may start it anywhere in time.
      cam.recordings.sort(function (a, b) { return a.start - b.start; });
      cameras.push(cam);
    });
    var names = shortNames(cameras.map(function (c) { return c.serial; }));
    cameras.forEach(function (cam, i) { cam.name = names[i]; });
    days = Object.keys(seen).map(Number).sort(function (a, b) { return a - b; });
  }

  // The first recording ending after t (binary search over recordings in time order).
  function firstAfter(list, t) {
    var lo = 0, hi = list.length;
    while (lo < hi) { var mid = (lo + hi) >> 1; if (list[mid].end <= t) lo = mid + 1; else hi = mid; }
    return lo;
  }

  function dayRecordings(cam) {
    var out = [], end = nextMidnight(day);
    for (var i = firstAfter(cam.recordings, day); i < cam.recordings.length && cam.recordings[i].start < end; i++)
      out.push(cam.recordings[i]);
    return out;
  }

  function strip(index) { return document.querySelector('canvas[data-camera="' + index + '"]'); }

  function draw(index) {
    var canvas = strip(index), cam = cameras[index];
    var w = canvas.clientWidth, h = canvas.clientHeight, ratio = window.devicePixelRatio || 1;
    if (canvas.width !== Math.round(w * ratio)) { canvas.width = Math.round(w * ratio); canvas.height = Math.round(h * ratio); }
    var g = canvas.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, w, h);
    var span = nextMidnight(day) - day;
    var x = function (t) { return Math.max(0, Math.min(w, (t - day) / span * w)); };
    g.fillStyle = '#eef2f6';
    g.fillRect(0, 8, w, h - 20);
    g.fillStyle = '#9aa5b1';
    g.font = '10px system-ui, sans-serif';
    for (var hr = 0; hr <= 24; hr += 3) {
      var hx = hr / 24 * w;
      g.fillRect(Math.min(hx, w - 1), 8, 1, h - 20);
      if (hr < 24) g.fillText(HOUR_FORMAT.format(new Date(2000, 0, 1, hr)), hx + 2, h - 1);
    }
    g.fillStyle = '#1f6fb2';
    dayRecordings(cam).forEach(function (r) {
      var x0 = x(r.start), x1 = x(r.end);
      g.fillRect(x0, 10, Math.max(2, x1 - x0), h - 24);  // a short one still shows
    });
    if (selection && selection.shown && selection.cameras.indexOf(index) >= 0) {
      g.fillStyle = 'rgba(214, 158, 46, 0.35)';
      g.strokeStyle = '#b7791f';
      var s0 = x(selection.from), s1 = x(selection.to);
      g.fillRect(s0, 6, Math.max(1, s1 - s0), h - 16);
      g.strokeRect(s0 + 0.5, 6.5, Math.max(1, s1 - s0 - 1), h - 17);
    }
  }

  function drawAll() { for (var i = 0; i < cameras.length; i++) draw(i); }

  function timeAt(canvas, clientX) {
    var box = canvas.getBoundingClientRect();
    var f = Math.max(0, Math.min(1, (clientX - box.left) / box.width));
    return day + f * (nextMidnight(day) - day);
  }

  function recordingAt(index, t, slack) {
    var list = cameras[index].recordings;
    var i = firstAfter(list, t - slack);
    return i < list.length && list[i].start <= t + slack ? list[i] : null;
  }

  // Segments of the cameras that a selection takes (overlapping its time),
  // and the files an export makes of them: a new file after each gap and
  // every 30 minutes.
  function selected(sel) {
    // A clip is never split by length and holds only the part of each
    // segment inside the range, as the export cuts it.
    var clip = $('clip') && $('clip').checked;
    var n = 0, bytes = 0, files = 0;
    sel.cameras.forEach(function (index) {
      var segs = cameras[index].segments, prevEnd = null, fileLen = 0;
      for (var i = 0; i < segs.length; i++) {
        var s = segs[i];
        if (s.end <= sel.from || s.start >= sel.to) continue;
        if (prevEnd === null || s.start - prevEnd > GAP || s.start < prevEnd || (!clip && fileLen >= SPLIT)) {
          files++;
          fileLen = 0;
        }
        fileLen += s.end - s.start;
        prevEnd = s.end;
        n++;
        var kept = Math.min(s.end, sel.to) - Math.max(s.start, sel.from);
        bytes += clip && s.end > s.start ? s.bytes * kept / (s.end - s.start) : s.bytes;
      }
    });
    return { segments: n, bytes: bytes, files: files };
  }

  function localInput(ms) {
    var d = new Date(ms);
    return isoDay(ms) + 'T' + two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  // The controls show the selection; editing them changes it.
  function syncControls() {
    var boxes = document.querySelectorAll('#cameras input');
    for (var i = 0; i < boxes.length; i++) boxes[i].checked = selection.cameras.indexOf(i) >= 0;
    $('from').value = localInput(selection.from);
    $('to').value = localInput(Math.ceil(selection.to / 1000) * 1000);
  }

  function fromControls() {
    var chosen = [], boxes = document.querySelectorAll('#cameras input');
    for (var i = 0; i < boxes.length; i++) if (boxes[i].checked) chosen.push(i);
    var from = new Date($('from').value).getTime(), to = new Date($('to').value).getTime();
    if (isNaN(from) || isNaN(to)) return;
    selection = { cameras: chosen, from: from, to: to, shown: true };
    drawAll();
    showSelection();
  }

  function choose(sel) {
    selection = sel;
    syncControls();
    drawAll();
    showSelection();
  }

  // The whole card: every camera, first to last recording.
  function wholeCard() {
    var from = Infinity, to = 0;
    cameras.forEach(function (cam) {
      if (!cam.recordings.length) return;
      from = Math.min(from, cam.recordings[0].start);
      to = Math.max(to, cam.recordings[cam.recordings.length - 1].end);
    });
    return { cameras: cameras.map(function (c, i) { return i; }), from: from === Infinity ? 0 : from, to: to, shown: false };
  }

  // What sd_export_selected takes.
  function selectionJson() {
    var json = { cameras: selection.cameras.map(function (i) { return cameras[i].serial; }),
                 from_ms: Math.floor(selection.from), to_ms: Math.ceil(selection.to),
                 new_only: $('new-only').checked };
    if ($('sha256') && $('sha256').checked) json.digest = 'sha256';
    ['clock', 'verify', 'report', 'clip'].forEach(function (id) { if ($(id)) json[id] = $(id).checked; });
    if ($('copy-value') && $('copy-value').dataset.folder) json.copy_to = $('copy-value').dataset.folder;
    return JSON.stringify(json);
  }

  function showSelection() {
    var line = $('selection-line');
    if (!selection) { line.textContent = ''; $('export-range').disabled = true; return; }
    var got = selected(selection);
    line.textContent = plural(got.files, 'file', 'files') + ', about ' + (got.bytes / 1e6).toFixed(1) +
      ' MB' + ($('new-only').checked ? ' at most (only what the folder does not hold yet)' : '') +
      '. Drag on a strip to choose a time range, or click a recording to watch it.';
    $('export-range').disabled = got.segments === 0 || typeof window.sd_export_selected !== 'function';
    $('export-this').disabled = typeof window.sd_export_selected !== 'function';
  }

  function hover(index, e) {
    var tip = $('timeline-tip'), canvas = strip(index);
    var slack = 3 / canvas.clientWidth * DAY;
    var r = recordingAt(index, timeAt(canvas, e.clientX), slack);
    if (!r || drag) { tip.hidden = true; return; }
    tip.textContent = clock(r.start) + ' – ' + clock(r.end) + ' (' + length(r.end - r.start) + ')';
    tip.hidden = false;
    var box = canvas.getBoundingClientRect(), host = $('timeline').getBoundingClientRect();
    tip.style.left = Math.min(e.clientX - host.left + 12, host.width - tip.offsetWidth - 4) + 'px';
    tip.style.top = (box.top - host.top - 26) + 'px';
  }

  function play(index, r) {
    var cam = cameras[index];
    choose({ cameras: [index], from: r.start, to: r.end, shown: true });
    var status = $('preview-status');
    status.textContent = 'Preparing ' + clock(r.start) + ' – ' + clock(r.end) + '…';
    $('preview-box').hidden = false;
    $('preview-box').scrollIntoView({ block: 'nearest' });
    var ask = function () {
      var url;
      try { url = window.preview(cam.serial, String(r.cid), String(r.sid), String(r.sid_to), String(r.cid_to)); } catch (e) { status.textContent = e.message; return; }
      if (url === '') { setTimeout(ask, 100); return; }
      if (url === 'failed') { status.textContent = 'This recording cannot be played; see the log.'; return; }
      var video = $('preview');
      video.src = url;
      video.play();
      status.textContent = cam.name + ', ' + dayText(r.start) + ' ' + clock(r.start) + ' – ' + clock(r.end) + ' (' + length(r.end - r.start) + ')';
    };
    ask();
  }

  function thumbnails() {
    var row = $('thumbs');
    row.textContent = '';
    pending = {};
    cameras.forEach(function (cam, index) {
      dayRecordings(cam).forEach(function (r) {
        var fig = document.createElement('figure');
        var img = document.createElement('img');
        img.alt = cam.name + ' ' + clock(r.start);
        fig.title = 'Camera ' + cam.serial + '\n' + dayText(r.start) + ', ' + clock(r.start) + ' – ' + clock(r.end) +
          '\n' + length(r.end - r.start);
        img.dataset.args = JSON.stringify([cam.serial, String(r.cid), String(r.sid)]);
        var cap = document.createElement('figcaption');
        cap.textContent = cam.name + ' ' + clock(r.start);
        fig.appendChild(img);
        fig.appendChild(cap);
        fig.addEventListener('click', function () { play(index, r); });
        row.appendChild(fig);
        observer.observe(img);
      });
    });
  }

  // Thumbnails are asked for as they come into view and fetched until made.
  function fetchThumbnail(img) {
    var args = JSON.parse(img.dataset.args), answer;
    try { answer = window.thumbnail(args[0], args[1], args[2]); } catch (e) { answer = 'failed'; }
    if (answer === '') { pending[img.dataset.args] = img; return; }
    delete pending[img.dataset.args];
    if (answer !== 'failed') img.src = answer; else img.className = 'failed';
  }

  function pollThumbnails() {
    var keys = Object.keys(pending);
    keys.forEach(function (k) { fetchThumbnail(pending[k]); });
    pollTimer = Object.keys(pending).length ? setTimeout(pollThumbnails, 150) : null;
  }

  var observer = ('IntersectionObserver' in window) ? new IntersectionObserver(function (entries) {
    entries.forEach(function (e) {
      if (!e.isIntersecting || e.target.dataset.asked) return;
      e.target.dataset.asked = '1';
      fetchThumbnail(e.target);
    });
    if (pollTimer === null && Object.keys(pending).length) pollTimer = setTimeout(pollThumbnails, 150);
  }, { root: null, rootMargin: '200px' }) : null;

  function showDay() {
    drawAll();
    showSelection();
    thumbnails();
    var counts = cameras.map(function (cam) { return cam.name + ': ' + dayRecordings(cam).length; });
    $('day-summary').textContent = 'Recordings this day — ' + counts.join(', ');
  }

  function build(listing) {
    var rows = $('strips');
    rows.textContent = '';
    cameras.forEach(function (cam, index) {
      var row = document.createElement('div');
      row.className = 'strip';
      var label = document.createElement('span');
      label.textContent = cam.name;
      label.title = 'Camera ' + cam.serial;
      var canvas = document.createElement('canvas');
      canvas.dataset.camera = index;
      canvas.setAttribute('aria-label', 'Recordings of camera ' + cam.serial);
      row.appendChild(label);
      row.appendChild(canvas);
      rows.appendChild(row);
      canvas.addEventListener('mousemove', function (e) {
        if (drag && drag.camera === index) {
          var t = timeAt(canvas, e.clientX);
          drag.moved = drag.moved || Math.abs(e.clientX - drag.x) > 3;
          if (drag.moved) choose({ cameras: [index], from: Math.min(drag.at, t), to: Math.max(drag.at, t), shown: true });
        }
        hover(index, e);
      });
      canvas.addEventListener('mouseleave', function () { $('timeline-tip').hidden = true; });
      canvas.addEventListener('mousedown', function (e) { drag = { camera: index, at: timeAt(canvas, e.clientX), x: e.clientX, moved: false }; });
      canvas.addEventListener('mouseup', function (e) {
        var d = drag;
        drag = null;
        if (!d || d.moved) return;
        var r = recordingAt(index, timeAt(canvas, e.clientX), 3 / canvas.clientWidth * DAY);
        if (r) play(index, r);
      });
    });
    var boxes = $('cameras');
    boxes.textContent = '';
    cameras.forEach(function (cam) {
      var label = document.createElement('label');
      var box = document.createElement('input');
      box.type = 'checkbox';
      box.addEventListener('change', fromControls);
      label.appendChild(box);
      label.appendChild(document.createTextNode(' ' + cam.name));
      label.title = 'Camera ' + cam.serial;
      boxes.appendChild(label);
    });
    selection = wholeCard();
    syncControls();
    document.dispatchEvent(new CustomEvent('card-listed', { detail: { card: (listing.cards || []).length > 0, busy: !!listing.busy } }));
    var picker = $('day');
    picker.textContent = '';
    days.forEach(function (d) {
      var o = document.createElement('option');
      o.value = String(d);
      o.textContent = dayText(d);
      picker.appendChild(o);
    });
    day = days.length ? days[0] : midnight(Date.now());
    $('timeline').hidden = days.length === 0;
    showDay();
  }

  // Loads the card's listing and shows it. Returns the time it took to draw, in ms.
  function load() {
    var listing;
    try { listing = JSON.parse(window.list_card()); } catch (e) { listing = { cards: [] }; }
    var t0 = performance.now();
    take(listing);
    build(listing);
    var drawn = performance.now() - t0;
    var say = $('browse-value');
    if (listing.busy) say.textContent = 'The card is being exported; showing what was read before.';
    else if (!listing.cards.length) say.textContent = 'No camera card found.';
    else say.textContent = plural(cameras.length, 'camera', 'cameras') + ', ' + plural(days.length, 'day', 'days') +
      ' with recordings.';
    return drawn;
  }

  window.cardBrowser = {
    load: load,
    showDay: function (d) { day = d; $('day').value = String(d); showDay(); },
    days: function () { return days.slice(); },
    cameras: function () { return cameras; },
    shortNames: shortNames,
    dayRecordings: function (index) { return dayRecordings(cameras[index]); },
    select: function (indexes, from, to) { choose({ cameras: indexes, from: from, to: to, shown: true }); },
    selection: function () { return selection; },
    selectionJson: function () { return selectionJson(); },
    estimate: function () { return selection ? selected(selection) : null; },
    play: function (index, r) { play(index, r); }
  };

  document.addEventListener('DOMContentLoaded', function () {
    if (!available()) { $('browse-step').hidden = true; return; }
    $('browse').addEventListener('click', function () { setTimeout(load, 0); });
    $('day').addEventListener('change', function () { day = Number($('day').value); showDay(); });
    window.addEventListener('resize', drawAll);
    var exportIt = function () { if (selection) document.dispatchEvent(new CustomEvent('export-selection', { detail: selectionJson() })); };
    $('export-this').addEventListener('click', exportIt);
    $('export-range').addEventListener('click', exportIt);
    $('from').addEventListener('change', fromControls);
    $('to').addEventListener('change', fromControls);
    $('new-only').addEventListener('change', showSelection);
    if ($('clip')) $('clip').addEventListener('change', showSelection);
  });
})();
