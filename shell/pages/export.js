// The export page: pick a folder, check for a card, export it, and follow
// the export through export_status().
(function () {
  'use strict';
  var $ = function (id) { return document.getElementById(id); };
  var folder = '';
  var timer = null;
  var stopping = false;  // the user cancelled the running export

  function available() {
    return typeof window.fun === 'function' && typeof window.sd_export === 'function' &&
      typeof window.check_SDCard === 'function' && typeof window.export_status === 'function' &&
      typeof window.export_cancel === 'function' && typeof window.open_folder === 'function';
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
    var state = $('state');
    state.textContent = s.no_card ? s.error + '.' : s.card_removed ? s.error :
      (s.running && stopping) ? 'Stopping after the current file…' :
      s.waiting ? 'Waiting for another export into this folder…' : (STATES[s.state] || s.state);
    state.className = 'outcome' + (s.state === 'failed' ? ' bad' : s.state === 'done' ? ' ok' : '');
    $('camera').textContent = s.camera ? s.camera + ' (' + s.cameras_done + ' of ' + s.cameras_total + ' done)' : '–';
    $('segments').textContent = s.segments_done + ' of ' + s.segments_total;
    $('bytes').textContent = mib(s.bytes_done) + ' of ' + mib(s.bytes_total);
    $('files').textContent = s.files + ' videos, ' + s.snapshots + ' snapshots';
    $('error').textContent = s.error || 'none';
    showCount(s);
    var bar = $('bar');
    if (s.bytes_total > 0) { bar.max = s.bytes_total; bar.value = s.bytes_done; } else if (s.running) { bar.removeAttribute('value'); }
    $('cancel').hidden = !s.running || stopping;
    if (!s.running) {
      clearInterval(timer);
      timer = null;
      // Full only when everything was exported; an empty bar otherwise.
      bar.max = 1;
      bar.value = s.state === 'done' ? 1 : (s.bytes_total > 0 ? s.bytes_done / s.bytes_total : 0);
      $('open').hidden = s.files + s.snapshots === 0;
      $('eject').hidden = typeof window.eject_card !== 'function' || s.cards === 0 || s.card_removed;
      if (s.card_removed) cardChanged();  // the card line and its recordings follow
      $('export').disabled = folder === '';
    }
  }

  // A sync is what a folder that holds an export of this card wants.
  function suggestNewOnly() {
    var box = document.getElementById('new-only');
    if (!box || !folder || typeof window.exported_before !== 'function') return;
    box.checked = window.exported_before(folder) === '1';
    box.dispatchEvent(new Event('change'));
  }

  function pick() {
    folder = window.fun();
    suggestNewOnly();
    if (folder) say('folder-value', folder, 'ok'); else say('folder-value', 'No folder chosen.', 'bad');
    $('export').disabled = folder === '' || timer !== null;
  }

  function check() {
    say('card-value', 'Looking for a camera card…');
    setTimeout(function () {
      if (window.check_SDCard() === '1') say('card-value', 'A camera card is inserted.', 'ok');
      else say('card-value', cardAccess() || 'No camera card found. Insert the card in a card reader and check again.', 'bad');
    }, 30);
  }

  // What to do about a card this user may not open, or "".
  function cardAccess() {
    try { return JSON.parse(window.export_status()).card_access || ''; } catch (e) { return ''; }
  }

  function showCount(s) {
    var n = s.exports_started || 0;
    $('count').textContent = n === 0 ? '' : 'Exports started by you on this computer: ' + n + '.';
  }

  function start() {
    if (!folder) return;
    window.sd_export(folder);
    follow();
  }

  // A selection of the card browser (timeline.js), into the chosen folder.
  function startSelected(e) {
    if (typeof window.sd_export_selected !== 'function') return;
    if (!folder) { say('folder-value', 'Choose the export folder first.', 'bad'); return; }
    if (timer !== null) return;
    window.sd_export_selected(e.detail);
    follow();
  }

  function follow() {
    $('export').disabled = true;
    $('open').hidden = true;
    $('eject').hidden = true;
    stopping = false;
    $('progress-box').hidden = false;
    if (timer === null) timer = setInterval(showStatus, 500);
    showStatus();
  }

  function eject() {
    if (window.eject_card() === '1') {
      $('eject').hidden = true;
      say('card-value', 'The card can be taken out.', 'ok');
    } else {
      say('card-value', 'The card could not be ejected; see the log.', 'bad');
    }
  }

  // A card put in or taken out: said at once, its recordings shown (or
  // cleared) without a click. During an export its status tells.
  function cardChanged() {
    if (timer !== null) { showStatus(); return; }
    if (window.check_SDCard() === '1') say('card-value', 'A camera card is inserted.', 'ok');
    else say('card-value', cardAccess() || 'No camera card found. Insert the card in a card reader and check again.', 'bad');
    if (window.cardBrowser) window.cardBrowser.load();
  }

  function cancel() {
    stopping = window.export_cancel() === '1';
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
    document.addEventListener('export-selection', startSelected);
    document.addEventListener('card-listed', suggestNewOnly);
    $('cancel').addEventListener('click', cancel);
    $('open').addEventListener('click', function () { window.open_folder(); });
    $('eject').addEventListener('click', eject);
    window.addEventListener('cardchange', cardChanged);
    var s = JSON.parse(window.export_status());
    showCount(s);
    if (s.running) {
      $('export').disabled = true;
      $('progress-box').hidden = false;
      timer = setInterval(showStatus, 500);
      showStatus();
    }
  });
})();
