// The page: wires the folder browser, the watched folders, the list, the
// comparison, the progress and the originals the service keeps to the
// service, and carries out the actions, each confirmed with what it does to
// which files.

import * as api from './api.js';
import { Compare } from './compare.js';
import { EventStream } from './events.js';
import { count, humanSize, nameList, nameNode, setMiddleCut, visibleText } from './format.js';
import { FolderBrowser } from './folders.js';
import { ImageList } from './list.js';
import { Model, isCompressible, isPending, isRestorable, settingsUnknown } from './model.js';
import { Progress } from './progress.js';
import { SettingsPanel, describe, sameEffect } from './settings.js';
import { WatchedFolders } from './watched.js';

const $ = (id) => document.getElementById(id);

const model = new Model();

const progress = new Progress(model, { line: $('progress-line'), bar: $('progress-bar'), live: $('progress-live') });

let live = false; // connected to the service's event stream
let kept = null; // the last reading of GET /originals: {originals, totals}

const settings = new SettingsPanel({
  fields: $('settings-fields'),
  quality: $('quality-fields'),
  jpeg: $('set-jpeg'),
  jpegValue: $('set-jpeg-value'),
  pngMin: $('set-png-min'),
  pngMax: $('set-png-max'),
  lossless: $('set-lossless'),
  keepDates: $('set-keep-dates'),
  stripLocation: $('set-strip-location'),
  watchSettle: $('set-watch-settle'),
  watchSettleSetting: $('watch-settle-setting'),
  note: $('settings-note'),
  status: $('settings-status'),
}, () => {
  updateActions();
  compare.refresh();
});

/**
 * Returns true iff the image's file was made with other settings than the
 * saved ones, so that restoring and compressing it again would change it.
 */
function madeOtherwise(row) {
  return row.state === 'compressed' && isRestorable(row) && row.settings !== null && settings.saved !== null &&
    !sameEffect(row.settings, settings.saved);
}

const compare = new Compare({
  dialog: $('compare-dialog'),
  title: $('compare-title'),
  sizes: $('compare-sizes'),
  dims: $('compare-dims'),
  close: $('compare-close'),
  prev: $('compare-prev'),
  next: $('compare-next'),
  restore: $('compare-restore'),
  redo: $('compare-redo'),
  settings: $('compare-settings'),
  modeInputs: [...document.querySelectorAll('input[name="compare-mode"]')],
  zoomInputs: [...document.querySelectorAll('input[name="compare-zoom"]')],
  side: $('compare-side'),
  sliderView: $('compare-slider'),
  panes: [...document.querySelectorAll('#compare-side .pane')],
  sliderPane: document.querySelector('#compare-slider .pane'),
  originals: [$('side-original'), $('slider-original')],
  compressed: [$('side-compressed'), $('slider-compressed')],
  overlay: $('slider-compressed'),
  stage: $('slider-stage'),
  handle: $('slider-handle'),
}, {
  // The compressed images shown, in the list's order: previous and next go through them.
  rows: () => list.shownRows().filter((r) => r.state === 'compressed' && r.compressedSize !== null),
  onRestore: (row) => restore([row]),
  onRedo: (row) => redo([row]),
  madeOtherwise,
  // The settings of an image compressed since the listing was read are in the next one.
  needSettings: () => sync(),
  canAct: () => live,
});

// How a folder is shown in the list: from the folder its batch was started
// from (the recent folders) or the watched folder it came from, else from the
// home folder. The full path is in
// the cell's title and its text for screen readers.
function folderText(folder) {
  let best = '';
  for (const root of [...folders.recent(), ...watched.paths()]) {
    const under = root === '/' ? folder.startsWith('/') : folder === root || folder.startsWith(`${root}/`);
    if (under && root.length > best.length) best = root;
  }
  if (best) {
    const base = best === '/' ? '/' : best.slice(best.lastIndexOf('/') + 1);
    const rest = folder.slice(best.length);
    return best === '/' ? folder : base + rest;
  }
  const home = folders.home;
  if (home && home !== '/' && (folder === home || folder.startsWith(`${home}/`))) return `~${folder.slice(home.length)}`;
  return folder;
}

function emptyText() {
  if (kept && kept.totals.images > 0) {
    return `The list is empty, but the service keeps ${count(kept.totals.images, 'original')} of files still ` +
      'compressed (see “Originals kept” above): show them, or restore them, from there.';
  }
  return 'No images yet. Choose a folder and compress it.';
}

const list = new ImageList(model, {
  scroll: $('list-scroll'),
  table: $('image-table'),
  body: $('image-rows'),
  selectAll: $('select-all'),
  filter: $('state-filter'),
  empty: $('empty-list'),
  sortButtons: [...document.querySelectorAll('#image-table thead button[data-sort]')],
}, {
  onCompare: (row) => compare.open(row),
  onSelection: () => updateActions(),
  folderText,
  emptyText,
});

const folders = new FolderBrowser({
  form: $('path-form'),
  input: $('path-input'),
  error: $('folder-error'),
  up: $('folder-up'),
  path: $('folder-path'),
  hidden: $('show-hidden'),
  summary: $('folder-summary'),
  include: $('include-folder'),
  list: $('folder-list'),
  recent: $('recent-list'),
}, (path, isFile) => includePath(path, isFile), () => updateActions());

const watched = new WatchedFolders({
  button: $('watch-folder'),
  summary: $('watched-summary'),
  note: $('watched-note'),
  list: $('watched-list'),
}, {
  current: () => folders.listing?.path ?? '',
  confirm: (title, text, okLabel) => confirmDialog(title, text, okLabel),
  say: (...parts) => say(...parts),
  whatItDoes: () => whatItDoes(),
  settleSeconds: () => (typeof settings.saved?.watchSettleSeconds === 'number' ? settings.saved.watchSettleSeconds : null),
  open: (path) => folders.open(path),
  // The list shows folders from the watched folder an image came from.
  onPathsChange: () => list.invalidate(),
});

// ---- Feedback.

/** Shows a message made of `parts`: texts, and names as nameNode makes them. */
function say(...parts) {
  $('action-status').replaceChildren(...parts);
}

/**
 * Asks a yes/no question in a modal dialog; resolves to true iff confirmed.
 * `text` is a list of parts (texts and name nodes), so names show as names.
 */
function confirmDialog(title, text, okLabel) {
  const dialog = $('confirm-dialog');
  $('confirm-title').replaceChildren(...[].concat(title));
  $('confirm-text').replaceChildren(...[].concat(text));
  $('confirm-ok').textContent = okLabel;
  dialog.returnValue = '';
  dialog.showModal();
  $('confirm-cancel').focus();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
  });
}
$('confirm-ok').addEventListener('click', () => $('confirm-dialog').close('ok'));
$('confirm-cancel').addEventListener('click', () => $('confirm-dialog').close('cancel'));

const KEPT = 'The originals are kept by the service, and Restore puts them back.';

/** What compression does to a file, with the saved settings. */
function whatItDoes() {
  const s = settings.saved;
  const how = s?.mode === 'lossless'
    ? 'The compression is lossless: every pixel stays as it is (PNG files are re-packed, JPEG files re-coded).'
    : 'The compression is lossy (PNG colours are reduced to a palette, JPEG files are re-encoded at a lower ' +
      'quality).';
  return `Each file is replaced in place by a smaller version of itself. ${how} ` +
    (s ? `Settings: ${describe(s)}. ` : '') + KEPT;
}

// ---- Keeping the model current.

let syncing = null; // the running sync
let syncAgain = false; // another sync was asked for while one ran
let includes = 0; // includes waiting for their reply
let heldTimer = 0;

/** Reads the listing again (one at a time; a request during one runs after it). */
async function sync() {
  if (syncing) {
    syncAgain = true;
    return syncing;
  }
  syncing = (async () => {
    try {
      do {
        syncAgain = false;
        await model.sync(api.images);
      } while (syncAgain);
    } catch (err) {
      if (live) say(`Could not read the list of images: ${err.message}`);
    } finally {
      syncing = null;
    }
  })();
  return syncing;
}

// ---- The originals the service keeps.

let keptTimer = 0;
let keptReading = null;

/** Reads GET /originals again soon: many changes in a row read it once. */
function keptChanged(delay = 1000) {
  if (!keptTimer) keptTimer = setTimeout(() => {
    keptTimer = 0;
    readKept();
  }, delay);
}

async function readKept() {
  if (!live) return null; // read again once the connection is back
  if (keptReading) {
    keptChanged();
    return keptReading;
  }
  keptReading = (async () => {
    try {
      kept = await api.originals();
      showKept();
      list.render(); // the empty list's text names them
      updateActions();
    } catch (err) {
      if (live) $('kept-summary').textContent = `Could not read the originals kept: ${err.message}`;
    } finally {
      keptReading = null;
    }
  })();
  return keptReading;
}

function folderOf(path) {
  const slash = path.lastIndexOf('/');
  return slash > 0 ? path.slice(0, slash) : '/';
}

// The summary of what the store keeps, against what the list holds now (run
// again whenever the list changes: a listing read after the store's changes it).
function showKeptSummary() {
  if (!kept) return;
  const { originals, totals } = kept;
  let saved = 0;
  for (const o of originals) {
    if (o.atPath && typeof o.compressedSize === 'number') saved += Math.max(0, o.originalSize - o.compressedSize);
  }
  const listed = new Set();
  for (const r of model.rows.values()) {
    if (r.compressedSize !== null) listed.add(r.path);
  }
  const unlisted = originals.filter((o) => !listed.has(o.path)).length;
  let text;
  if (totals.images === 0) {
    text = 'No file is left compressed: the service keeps no original to put back.';
  } else {
    text = `The service keeps ${count(totals.images, 'original')} of files still compressed ` +
      `(${humanSize(totals.bytesKept)}); saved so far: ${humanSize(saved)}.` +
      (unlisted ? ` ${unlisted} of them ${unlisted === 1 ? 'is' : 'are'} not in the list below.` : '');
  }
  const summary = $('kept-summary');
  if (summary.textContent !== text) summary.textContent = text;
  // After a restart the list knows none of them: where they are shows at once.
  if (unlisted && unlisted === originals.length && !keptOpened) {
    keptOpened = true;
    $('kept-details').open = true;
  }
}
let keptOpened = false; // opened once by the page; after that it is the user's to open or close

function showKept() {
  const { originals, totals } = kept;
  showKeptSummary();
  const byFolder = new Map();
  for (const o of originals) {
    const f = folderOf(o.path);
    const entry = byFolder.get(f) ?? { images: 0, bytes: 0, paths: [] };
    entry.images++;
    entry.bytes += o.originalSize;
    entry.paths.push(o.path);
    byFolder.set(f, entry);
  }
  const items = [...byFolder].sort((a, b) => (a[0] < b[0] ? -1 : 1)).map(([folder, e]) => keptFolderItem(folder, e));
  $('kept-folders').replaceChildren(...items);
  // Hidden but keeping its room: the list below must not move under a pointer about to click it.
  $('kept-details').classList.toggle('none', totals.images === 0);
  $('kept-details-count').textContent = count(byFolder.size, 'folder');
}

function keptFolderItem(folder, e) {
  const name = document.createElement('bdi');
  setMiddleCut(name, folder, Math.min(28, Array.from(folder).length));
  name.className = 'kept-folder-name middle-cut';
  const files = document.createElement('ul');
  files.className = 'kept-files';
  files.hidden = true;
  const show = document.createElement('button');
  show.type = 'button';
  show.textContent = 'Show';
  show.setAttribute('aria-label', `Show the compressed files in ${visibleText(folder)}`);
  show.setAttribute('aria-expanded', 'false');
  show.addEventListener('click', async () => {
    if (!files.hidden) {
      files.hidden = true;
      show.textContent = 'Show';
      show.setAttribute('aria-expanded', 'false');
      return;
    }
    try {
      // Read from the store: nothing is included or compressed.
      const { originals } = await api.originals(folder);
      files.replaceChildren(...originals.filter((o) => folderOf(o.path) === folder).map((o) => {
        const li = document.createElement('li');
        li.append(nameNode(o.path.slice(o.path.lastIndexOf('/') + 1), 'kept-file'),
          ` ${humanSize(o.originalSize)}` + (typeof o.compressedSize === 'number' ? ` → ${humanSize(o.compressedSize)}` : '') +
          (o.atPath ? '' : ' (the file at the path is no longer the compressed one)'));
        return li;
      }));
      files.hidden = false;
      show.textContent = 'Hide';
      show.setAttribute('aria-expanded', 'true');
    } catch (err) {
      say('Could not read the originals of ', nameNode(folder), `: ${err.message}`);
    }
  });
  const restoreButton = document.createElement('button');
  restoreButton.type = 'button';
  restoreButton.className = 'needs-service kept-restore';
  restoreButton.textContent = 'Restore';
  restoreButton.setAttribute('aria-label', `Restore the originals in ${visibleText(folder)}`);
  // By the files of this folder alone: a folder's restore would also take its sub-folders, listed apart.
  restoreButton.addEventListener('click', () => restoreKept({ paths: e.paths }, e.paths.length, folder));
  restoreButton.disabled = !live;
  const li = document.createElement('li');
  const head = document.createElement('div');
  head.className = 'kept-folder';
  const what = document.createElement('span');
  what.className = 'count';
  what.textContent = `${count(e.images, 'image')}, ${humanSize(e.bytes)}`;
  head.append(name, what, show, restoreButton);
  li.append(head, files);
  return li;
}

async function restoreKept(body, n, folder) {
  const where = folder ? ['in ', nameNode(folder), ' (not those of its sub-folders)'] : ['in every folder'];
  const ok = await confirmDialog(`Restore ${count(n, 'original')}?`,
    [`The originals kept of the ${count(n, 'compressed file')} `, ...where, ' are copied back over them; the ' +
      'compressed versions are lost. A file changed since it was compressed is kept aside first.'], 'Restore');
  if (!ok) return;
  await act('Restoring', async () => {
    say(`Restoring ${count(n, 'original')}…`);
    const reply = await api.restoreOriginals(body);
    await sync();
    await readKept();
    if (reply.failed.length) {
      say(`Restored ${count(reply.restored, 'original')}; ${reply.failed.length} could not be: `,
        ...nameList(reply.failed.map((f) => f.path)), ` (${reply.failed[0].error}).`);
    } else {
      say(`Restored ${count(reply.restored, 'original')}.`);
    }
  });
}

$('kept-restore-all').addEventListener('click', () => {
  if (kept?.totals.images) restoreKept({ all: true }, kept.totals.images, '');
});

// ---- Events.

const events = new EventStream((event) => {
  // Events of images nobody here included (another client did) or whose
  // include reply is still on its way are held; without an include of ours
  // pending, the listing tells what they are.
  model.onEvent(event);
  if (event.event !== 'COMPRESS_START') {
    keptChanged(500);
    // An image the page does not know yet may be one the watcher took in.
    watched.imageDone(model.rows.get(event.id)?.path ?? null);
  }
  if (model.needsListing() && includes === 0 && !heldTimer) {
    heldTimer = setTimeout(() => {
      heldTimer = 0;
      if (includes === 0 && model.needsListing()) sync();
    }, 500);
  }
}, (isLive) => {
  live = isLive;
  const state = $('connection');
  state.textContent = live ? 'Connected' : 'Connection lost: reconnecting…';
  state.classList.toggle('lost', !live);
  settings.setLive(live);
  watched.setLive(live);
  if (live) {
    // Events sent while the connection was down are lost: read the listing,
    // then what the store keeps, which the summary sets against it.
    sync().then(() => readKept());
  } else {
    model.markInterrupted();
  }
  updateActions();
});

let frame = 0;
model.addEventListener('change', () => {
  if (frame) return;
  frame = requestAnimationFrame(() => {
    frame = 0;
    progress.update();
    list.render();
    updateActions();
    showKeptSummary();
    compare.refresh();
    settingsSoon();
  });
});

// An image just compressed is known by its events, which do not say with
// which settings: the listing read once nothing is pending says it, one
// reading for a whole batch.
// A listing is read only when events came since the last one read for
// this: one that does not tell (an image made by an older version, say) is
// not asked again and again.
let settingsTimer = 0;
let settingsSeq = -1; // the number of events received when the listing was last read for settings
function settingsSoon() {
  if (settingsTimer || !live || model.seq === settingsSeq) return;
  const rows = [...model.rows.values()];
  if (!rows.some(settingsUnknown) || rows.some(isPending)) return;
  settingsTimer = setTimeout(() => {
    settingsTimer = 0;
    if (!live || ![...model.rows.values()].some(settingsUnknown)) return;
    settingsSeq = model.seq;
    sync();
  }, 300);
}

// ---- Actions.

function updateActions() {
  const selected = list.selectedRows();
  const offline = live ? '' : 'Not connected to the service: actions wait until the connection is back.';
  $('compress-selected').disabled = !live || !selected.some(isCompressible);
  $('restore-selected').disabled = !live || !selected.some(isRestorable);
  $('remove-selected').disabled = !live || selected.length === 0;
  $('restore-all').disabled = !live || !list.shownRows().some(isRestorable);
  // An image whose settings are not read yet may be one: the click reads them first.
  $('redo-selected').disabled = !live || !selected.some((r) => madeOtherwise(r) || settingsUnknown(r));
  $('kept-restore-all').disabled = !live || !kept?.totals.images;
  $('include-folder').disabled = !live || !(folders.listing || folders.file);
  watched.renderButton();
  for (const b of document.querySelectorAll('.needs-service')) {
    if (b.classList.contains('kept-restore')) b.disabled = !live;
    b.title = offline;
  }
  $('offline-note').textContent = offline;
  $('selection-count').textContent = selected.length ? `${count(selected.length, 'image')} selected` : '';
}

async function act(what, work) {
  try {
    await work();
  } catch (err) {
    say(`${what} failed: ${err.message}`);
  }
}

async function includePath(path, isFile) {
  if (!live) return;
  let title;
  let text;
  if (isFile) {
    title = ['Compress ', nameNode(path), '?'];
    text = [whatItDoes()];
  } else {
    let deep;
    try {
      deep = (await api.folders(path, false, true)).deep;
    } catch (err) {
      say('Could not count the images in ', nameNode(path), `: ${err.message}`);
      return;
    }
    if (deep.images === 0 && !deep.capped) {
      say('There are no PNG or JPEG images in ', nameNode(path), ' or its sub-folders.');
      return;
    }
    const n = deep.capped ? `at least ${count(deep.images, 'image')}` : count(deep.images, 'image');
    title = `Compress ${n}?`;
    text = [nameNode(path), ` and its sub-folders hold ${n} (${humanSize(deep.bytes)}` +
      `${deep.capped ? ' counted so far: the folder is very large' : ''}). ${whatItDoes()}`];
  }
  const ok = await confirmDialog(title, text, 'Compress');
  if (!ok) return;
  say('Adding the images in ', nameNode(path), '…');
  includes++;
  await act('Adding the folder', async () => {
    const files = await api.include([path]);
    model.addFiles(files);
    if (!isFile) {
      folders.remember(path);
      list.invalidate();
    }
    if (files.length) say(`Added ${count(files.length, 'image')} from `, nameNode(path), '.');
    else say('No new images in ', nameNode(path), ': none there, or all already listed.');
  }).finally(() => {
    includes--;
    if (includes === 0 && model.needsListing()) sync();
  });
}

/** "a.png, b.png and 3 more" of `rows`. */
function namesOf(rows) {
  return nameList(rows.map((r) => r.name));
}

$('compress-selected').addEventListener('click', async () => {
  const rows = list.selectedRows().filter(isCompressible);
  if (!rows.length) return;
  const ok = await confirmDialog(`Compress ${count(rows.length, 'image')}?`,
    [...namesOf(rows), `: ${whatItDoes()}`], 'Compress');
  if (!ok) return;
  await act('Compressing', async () => {
    const ids = rows.map((r) => r.id);
    model.markWaiting(ids);
    try {
      await api.compress(ids);
    } catch (err) {
      sync(); // what the service has, after all
      throw err;
    }
    say(`Queued ${count(ids.length, 'image')} for compression.`);
  });
});

async function restore(rows) {
  rows = rows.filter(isRestorable);
  const ids = rows.map((r) => r.id);
  if (!ids.length) return;
  const ok = await confirmDialog(`Restore ${count(ids.length, 'image')}?`,
    ['The originals of ', ...namesOf(rows), ' are copied back over the compressed files; the compressed versions ' +
      'are lost.'], 'Restore');
  if (!ok) return;
  await act('Restoring', async () => {
    say(`Restoring ${count(ids.length, 'image')}…`);
    await api.restore(ids);
    await sync();
    readKept();
    const left = ids.filter((id) => model.rows.get(id)?.compressedSize != null).length;
    say(left ? `Restored ${ids.length - left} of ${count(ids.length, 'image')}; ${left} could not be restored.`
      : `Restored ${count(ids.length, 'image')}.`);
  });
}

/**
 * Puts back the originals of `rows` made with other settings than the saved
 * ones, and compresses them again with the saved ones.
 */
async function redo(rows) {
  if (rows.some(settingsUnknown)) await sync();
  // What the settings' reading left of them (the rows are the model's own, kept current).
  rows = rows.filter((r) => model.rows.get(r.id) === r && madeOtherwise(r));
  if (!rows.length) {
    say('None of these images was compressed with other settings than the saved ones.');
    return;
  }
  const ok = await confirmDialog(`Restore and compress again ${count(rows.length, 'image')}?`,
    [...namesOf(rows), ` ${rows.length === 1 ? 'was' : 'were'} compressed with other settings than the saved ones. ` +
      'The originals are copied back over the compressed files, then compressed again with the saved settings ' +
      `(${describe(settings.saved)}).`], 'Restore and compress again');
  if (!ok) return false;
  // The images put back and queued again: on a quick machine they may be
  // compressed again before this returns, so their state cannot tell.
  let back = [];
  await act('Restoring and compressing again', async () => {
    const ids = rows.filter((r) => model.rows.get(r.id) === r && isRestorable(r)).map((r) => r.id);
    if (!ids.length) return;
    say(`Restoring ${count(ids.length, 'image')}…`);
    await api.restore(ids);
    await sync();
    readKept();
    // Those whose original could not be put back stay as they are.
    back = ids.filter((id) => model.rows.get(id)?.state === 'restored');
    if (back.length) {
      model.markWaiting(back);
      try {
        await api.compress(back);
      } catch (err) {
        sync();
        throw err;
      }
    }
    const left = ids.length - back.length;
    say(`Restored ${count(back.length, 'image')} and queued ${back.length === 1 ? 'it' : 'them'} for compression ` +
      'with the saved settings' + (left ? `; ${left} could not be restored.` : '.'));
  });
  return back.length > 0;
}

$('restore-selected').addEventListener('click', () => restore(list.selectedRows()));
$('redo-selected').addEventListener('click', () => redo(list.selectedRows()));
$('restore-all').addEventListener('click', () => restore(list.shownRows()));

$('remove-selected').addEventListener('click', async () => {
  const rows = list.selectedRows();
  if (!rows.length) return;
  const compressed = rows.filter((r) => r.compressedSize !== null).length;
  const ok = await confirmDialog(`Remove ${count(rows.length, 'image')} from the list?`,
    [...namesOf(rows), ' leave the list; the files stay as they are' +
      (compressed ? `: the ${count(compressed, 'compressed one')} stay${compressed === 1 ? 's' : ''} compressed, ` +
        'and their originals stay kept, to be restored later from “Originals kept”.' : '.')], 'Remove');
  if (!ok) return;
  await act('Removing', async () => {
    const ids = rows.map((r) => r.id);
    await api.remove(ids);
    model.removeRows(ids);
    readKept();
    say(`Removed ${count(ids.length, 'image')} from the list; their files are unchanged.`);
  });
});

// ---- Start.

events.start();
sync();
folders.open('');
updateActions();
list.render();
