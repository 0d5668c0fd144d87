// The export page: pick a folder, check for a card, export it, and follow
// the export through export_status().
(function () {
  'use strict';
  var $ = function (id) { return document.getElementById(id); };
  var folder = '';
  var timer = null;
  var stopping = false;  // the user cancelled the running export
  var newOnly = false;   // the running or last export takes only what the folder lacks
  var copyFolder = '';   // a second folder the user picked for a copy of every file; '' none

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

  // Sizes in decimal MB throughout the page, as the selection line has them.
  function mb(bytes) { return (bytes / 1e6).toFixed(1) + ' MB'; }
  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

  // What a folder got: videos, snapshots and, with "Check the copy after
  // writing", what the disk gave back.
  function writtenText(c) {
    var checkedBack = c.verified + c.not_as_written === 0 ? '' : '; read back from the disk: ' + c.verified +
      ' as written' + (c.not_as_written > 0 ? ', ' + c.not_as_written + ' NOT as written' : '');
    return plural(c.files, 'video', 'videos') + ', ' + plural(c.snapshots, 'snapshot', 'snapshots') + checkedBack;
  }

  var STATES = { idle: 'Not started', searching: 'Looking for the card…', exporting: 'Exporting…',
                 done: 'Finished', failed: 'Stopped by an error', cancelled: 'Cancelled' };

  function showStatus() {
    var s;
    try { s = JSON.parse(window.export_status()); } catch (e) { return; }
    var state = $('state');
    var nothing = !s.running && s.state === 'done' && s.files + s.snapshots === 0;
    // A second folder's failures do not stop the export.
    var copyOnly = s.state === 'failed' && s.copy && s.copy.error !== '' && s.copy.error === s.error;
    state.textContent = s.no_card ? s.error + '.' : s.card_removed ? s.error :
      (s.running && stopping) ? 'Stopping after the current file…' :
      s.waiting ? 'Waiting for another export into ' + (s.waiting_second ? 'the second folder…' : 'this folder…') :
      copyOnly ? 'Finished, but not every file reached the second folder' :
      nothing ? (newOnly ? 'Nothing new on the card' : 'Nothing to export on the card') : (STATES[s.state] || s.state);
    state.className = 'outcome' + (s.state === 'failed' ? ' bad' : s.state === 'done' && !nothing ? ' ok' : '');
    $('camera').textContent = s.camera ? s.camera + ' (' + s.cameras_done + ' of ' + s.cameras_total + ' done)' : '–';
    $('segments').textContent = s.segments_done + ' of ' + s.segments_total;
    $('bytes').textContent = mb(s.bytes_done) + ' of ' + mb(s.bytes_total);
    $('files').textContent = writtenText(s);
    var copied = document.getElementById('copied');
    if (copied) {
      copied.hidden = $('copied-label').hidden = !s.copy;
      copied.textContent = s.copy ? s.copy.folder + ': ' + writtenText(s.copy) : '';
    }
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
      bar.value = s.state === 'done' && !nothing ? 1 : (s.bytes_total > 0 ? s.bytes_done / s.bytes_total : 0);
      $('open').hidden = s.files + s.snapshots === 0;
      $('eject').hidden = typeof window.eject_card !== 'function' || s.cards === 0 || s.card_removed;
      if (s.card_removed) cardChanged();  // the card line and its recordings follow
      $('export').disabled = folder === '';
      // How it ended is read where it is shown.
      if (s.state !== 'done') state.scrollIntoView({ block: 'nearest' });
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
    var was = folder;
    folder = window.fun();
    // The last export's result speaks of the folder it went to.
    if (folder !== was && timer === null) {
      $('progress-box').hidden = true;
      $('open').hidden = true;
      $('eject').hidden = true;
      say('open-value', '');
    }
    suggestNewOnly();
    if (folder) say('folder-value', folder, 'ok'); else say('folder-value', 'No folder chosen.', 'bad');
    $('export').disabled = folder === '' || timer !== null;
  }

  // The second folder is what the picker gave, or none; timeline.js reads
  // it from the page too.
  function showCopy() {
    say('copy-value', copyFolder || 'No second folder.', copyFolder ? 'ok' : '');
    $('copy-value').dataset.folder = copyFolder;
    $('copy-clear').hidden = copyFolder === '';
  }
  function pickCopy() { copyFolder = window.pick_copy_folder(); showCopy(); }
  function clearCopy() { copyFolder = ''; showCopy(); }

  function check() {
    say('card-value', 'Looking for a camera card…');
    setTimeout(function () {
      cardLine(window.check_SDCard() === '1');
    }, 30);
  }

  function cardLine(present) {
    if (present) say('card-value', 'A camera card is inserted.', 'ok');
    else say('card-value', cardAccess() || 'No camera card found. Insert the card in a card reader and check again.', 'bad');
  }

  // What to do about a card this user may not open, or "".
  function cardAccess() {
    try { return JSON.parse(window.export_status()).card_access || ''; } catch (e) { return ''; }
  }

  function showCount(s) {
    var n = s.exports_started || 0;
    $('count').textContent = n === 0 ? '' : 'Exports started by you on this computer: ' + n + '.';
  }

  // A check box of step 4; fallback when the page has none.
  function checked(id, fallback) {
    var box = document.getElementById(id);
    return box ? box.checked : fallback;
  }

  function start() {
    if (!folder) return;
    var digest = checked('sha256', false) ? 'sha256' : 'xxh128';
    var choices = { clock: checked('clock', true), verify: checked('verify', false), report: checked('report', false) };
    if (copyFolder) choices.copy_to = copyFolder;
    // The defaults go the way a whole card always went.
    if (digest === 'xxh128' && choices.clock && !choices.verify && !choices.report && !copyFolder) window.sd_export(folder);
    else window.sd_export(folder, digest, JSON.stringify(choices));
    newOnly = false;
    follow();
  }

  // A selection of the card browser (timeline.js), into the chosen folder.
  function startSelected(e) {
    if (typeof window.sd_export_selected !== 'function') return;
    if (!folder) { say('folder-value', 'Choose the export folder first.', 'bad'); return; }
    if (timer !== null) return;
    var wantsNew = JSON.parse(e.detail).new_only === true;
    if (wantsNew && copyFolder) {
      say('open-value', 'Only new recordings go into one folder: clear the second folder, or untick “only new recordings”.', 'bad');
      return;
    }
    window.sd_export_selected(e.detail);
    newOnly = wantsNew;
    follow();
  }

  function follow() {
    $('export').disabled = true;
    $('open').hidden = true;
    $('eject').hidden = true;
    say('open-value', '');
    stopping = false;
    $('progress-box').hidden = false;
    $('progress-box').scrollIntoView({ block: 'nearest' });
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

  function openFolder() {
    if (window.open_folder() === '1') say('open-value', '');
    else say('open-value', 'The folder could not be opened (no file manager answered); it is ' + folder + '.', 'bad');
  }

  // The card line says what the card's listing found.
  function cardListed(e) {
    suggestNewOnly();
    if (timer !== null || !e.detail || e.detail.busy) return;
    cardLine(e.detail.card);
  }

  // A card put in or taken out: said at once, its recordings shown (or
  // cleared) without a click. During an export its status tells.
  function cardChanged() {
    if (timer !== null) { showStatus(); return; }
    cardLine(window.check_SDCard() === '1');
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
    if (typeof window.pick_copy_folder === 'function') {
      $('copy-pick').addEventListener('click', pickCopy);
      $('copy-clear').addEventListener('click', clearCopy);
    } else {
      $('copy-row').hidden = true;
    }
    $('check').addEventListener('click', check);
    $('export').addEventListener('click', start);
    document.addEventListener('export-selection', startSelected);
    document.addEventListener('card-listed', cardListed);
    $('cancel').addEventListener('click', cancel);
    $('open').addEventListener('click', openFolder);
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
