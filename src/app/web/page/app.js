// The page: wires the folder browser, the list, the comparison and the
// progress to the service, and carries out the actions.

import * as api from './api.js';
import { Compare } from './compare.js';
import { EventStream } from './events.js';
import { count, nameNode } from './format.js';
import { FolderBrowser } from './folders.js';
import { ImageList } from './list.js';
import { Model, isCompressible, isRestorable } from './model.js';
import { Progress } from './progress.js';

const NOTICE_KEY = 'compress.noticeShown';

const $ = (id) => document.getElementById(id);

const model = new Model();

const progress = new Progress(model, { line: $('progress-line'), bar: $('progress-bar'), live: $('progress-live') });

const compare = new Compare({
  dialog: $('compare-dialog'),
  title: $('compare-title'),
  sizes: $('compare-sizes'),
  dims: $('compare-dims'),
  close: $('compare-close'),
  modeInputs: [...document.querySelectorAll('input[name="compare-mode"]')],
  zoomInputs: [...document.querySelectorAll('input[name="compare-zoom"]')],
  side: $('compare-side'),
  sliderView: $('compare-slider'),
  panes: [...document.querySelectorAll('#compare-side .pane')],
  originals: [$('side-original'), $('slider-original')],
  compressed: [$('side-compressed'), $('slider-compressed')],
  overlay: $('slider-compressed'),
  stage: $('slider-stage'),
  handle: $('slider-handle'),
});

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
}, (path) => includeFolder(path));

// ---- Feedback.

/** Shows a message made of `parts`: texts, and names as nameNode makes them. */
function say(...parts) {
  $('action-status').replaceChildren(...parts);
}

/** Asks a yes/no question in a modal dialog; resolves to true iff confirmed. */
function confirmDialog(title, text, okLabel) {
  const dialog = $('confirm-dialog');
  $('confirm-title').textContent = title;
  $('confirm-text').textContent = text;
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
      say(`Could not read the list of images: ${err.message}`);
    } finally {
      syncing = null;
    }
  })();
  return syncing;
}

const events = new EventStream((event) => {
  // Events of images nobody here included (another client did) or whose
  // include reply is still on its way are held; without an include of ours
  // pending, the listing tells what they are.
  model.onEvent(event);
  if (model.needsListing() && includes === 0 && !heldTimer) {
    heldTimer = setTimeout(() => {
      heldTimer = 0;
      if (includes === 0 && model.needsListing()) sync();
    }, 500);
  }
}, (live) => {
  const state = $('connection');
  state.textContent = live ? 'Connected' : 'Connection lost: reconnecting…';
  state.classList.toggle('lost', !live);
  // Events sent while the connection was down are lost: read the listing.
  if (live) sync();
});

let frame = 0;
model.addEventListener('change', () => {
  if (frame) return;
  frame = requestAnimationFrame(() => {
    frame = 0;
    progress.update();
    list.render();
    updateActions();
  });
});

// ---- Actions.

function updateActions() {
  const selected = list.selectedRows();
  $('compress-selected').disabled = !selected.some(isCompressible);
  $('restore-selected').disabled = !selected.some(isRestorable);
  $('remove-selected').disabled = selected.length === 0;
  $('restore-all').disabled = ![...model.rows.values()].some(isRestorable);
  $('selection-count').textContent = selected.length ? `${count(selected.length, 'image')} selected` : '';
}

async function act(what, work) {
  try {
    await work();
  } catch (err) {
    say(`${what} failed: ${err.message}`);
  }
}

async function includeFolder(path) {
  if (!localStorage.getItem(NOTICE_KEY)) {
    const ok = await confirmDialog('Compressing changes your files',
      'Images are compressed in place: each file is replaced by a smaller version of itself. The compression is ' +
      'lossy (PNG colours are reduced to a palette, JPEG files are re-encoded at a lower quality). The originals ' +
      'are kept by the service, and Restore puts them back.', 'Compress');
    if (!ok) return;
    localStorage.setItem(NOTICE_KEY, '1');
  }
  say('Adding the images in ', nameNode(path), '…');
  includes++;
  await act('Adding the folder', async () => {
    const files = await api.include([path]);
    model.addFiles(files);
    folders.remember(path);
    if (files.length) say(`Added ${count(files.length, 'image')} from `, nameNode(path), '.');
    else say('No new images in ', nameNode(path), ': none there, or all already listed.');
  }).finally(() => {
    includes--;
    if (includes === 0 && model.needsListing()) sync();
  });
}

$('compress-selected').addEventListener('click', () => act('Compressing', async () => {
  const ids = list.selectedRows().filter(isCompressible).map((r) => r.id);
  if (!ids.length) return;
  model.markWaiting(ids);
  try {
    await api.compress(ids);
  } catch (err) {
    sync(); // what the service has, after all
    throw err;
  }
  say(`Queued ${count(ids.length, 'image')} for compression.`);
}));

async function restore(rows, scope) {
  const ids = rows.filter(isRestorable).map((r) => r.id);
  if (!ids.length) return;
  const ok = await confirmDialog(`Restore ${count(ids.length, 'image')}?`,
    `The originals are copied back over the compressed files of ${scope}; the compressed versions are lost.`,
    'Restore');
  if (!ok) return;
  await act('Restoring', async () => {
    say(`Restoring ${count(ids.length, 'image')}…`);
    await api.restore(ids);
    await sync();
    const left = ids.filter((id) => model.rows.get(id)?.compressedSize != null).length;
    say(left ? `Restored ${ids.length - left} of ${count(ids.length, 'image')}; ${left} could not be restored.`
      : `Restored ${count(ids.length, 'image')}.`);
  });
}

$('restore-selected').addEventListener('click', () => restore(list.selectedRows(), 'the selected images'));
$('restore-all').addEventListener('click', () => restore([...model.rows.values()], 'every image in the list'));

$('remove-selected').addEventListener('click', () => act('Removing', async () => {
  const ids = list.selectedRows().map((r) => r.id);
  if (!ids.length) return;
  await api.remove(ids);
  model.removeRows(ids);
  say(`Removed ${count(ids.length, 'image')} from the list; their files are unchanged.`);
}));

// ---- Start.

events.start();
sync();
folders.open('');
updateActions();
list.render();
