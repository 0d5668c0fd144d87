// The export page: pick a folder, check for a card, export it, and follow
// the export through export_status().
(function () {
  'use strict';
  var $ = function (id) { return document.getElementById(id); };
  var folder = '';
  var timer = null;

  function available() {
    return typeof window.fun === 'function' && typeof window.sd_export === 'function' &&
      typeof window.check_SDCard === 'function' && typeof window.export_status === 'function';
  }

  function say(id, text, kind) {
    var el = $(id);
    el.textContent = text;
    el.className = 'value' + (kind ? ' ' + kind : '');
  }

  function mib(bytes) { return (bytes / 1048576).toFixed(1) + ' MiB'; }

  var STATES = { idle: 'Not started', searching: 'Looking for the card…', exporting: 'Exporting…',
                 done: 'Finished', failed: 'Stopped by an error', cancelled: 'Cancelled' };

  function showStatus() {
    var s;
    try { s = JSON.parse(window.export_status()); } catch (e) { return; }
    $('state').textContent = STATES[s.state] || s.state;
    $('camera').textContent = s.camera ? s.camera + ' (' + s.cameras_done + ' of ' + s.cameras_total + ' done)' : '–';
    $('segments').textContent = s.segments_done + ' of ' + s.segments_total;
    $('bytes').textContent = mib(s.bytes_done) + ' of ' + mib(s.bytes_total);
    $('files').textContent = s.files + ' videos, ' + s.snapshots + ' snapshots';
    $('error').textContent = s.error || 'none';
    var bar = $('bar');
    if (s.bytes_total > 0) { bar.max = s.bytes_total; bar.value = s.bytes_done; } else { bar.removeAttribute('value'); }
    if (!s.running) {
      clearInterval(timer);
      timer = null;
      if (s.state === 'done') { bar.max = 1; bar.value = 1; }
      $('export').disabled = folder === '';
    }
  }

  function pick() {
    folder = window.fun();
    if (folder) say('folder-value', folder, 'ok'); else say('folder-value', 'No folder chosen.', 'bad');
    $('export').disabled = folder === '' || timer !== null;
  }

  function check() {
    say('card-value', 'Looking for a camera card…');
    setTimeout(function () {
      if (window.check_SDCard() === '1') say('card-value', 'A camera card is inserted.', 'ok');
      else say('card-value', 'No camera card found. Insert the card in a card reader and check again.', 'bad');
    }, 30);
  }

  // The page counts the exports started on this computer in a file of its own.
  var COUNT_FILE = 'exports.count';
  function showCount() {
    var text = window.progress(COUNT_FILE);
    if (text === '') window.export_ctrl(COUNT_FILE, '0');  // from now on the file exists
    var n = parseInt(text, 10) || 0;
    $('count').textContent = n === 0 ? '' : 'Exports started on this computer: ' + n + '.';
    return n;
  }

  function start() {
    if (!folder) return;
    window.sd_export(folder);
    window.export_ctrl(COUNT_FILE, String(showCount() + 1));
    showCount();
    $('export').disabled = true;
    $('progress-box').hidden = false;
    if (timer === null) timer = setInterval(showStatus, 500);
    showStatus();
  }

  document.addEventListener('DOMContentLoaded', function () {
    if (!available()) {
      $('steps').hidden = true;
      $('unavailable').hidden = false;
      return;
    }
    $('pick').addEventListener('click', pick);
    $('check').addEventListener('click', check);
    $('export').addEventListener('click', start);
    showCount();
    var s = JSON.parse(window.export_status());
    if (s.running) {
      $('export').disabled = true;
      $('progress-box').hidden = false;
      timer = setInterval(showStatus, 500);
      showStatus();
    }
  });
})();
