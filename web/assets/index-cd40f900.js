// The device's app screen. Everything shown comes from "/apps" and "/state" of the agent, plus what the
// browser keeps in local storage. App names, links and icons come from container labels, which anyone who
// can deploy a program controls: they are only ever set as text or as properties, never parsed as HTML, and
// a link is followed only when it is an http: or https: address.

const APPS_KEY = 'tarquen_apps';
const OPENED_KEY = 'tarquen_opened_ids';
const ORDER_KEY = 'tarquen_app_order';
const APPS_PERIOD_MS = 3000;
const STATE_PERIOD_MS = 300000;
const REQUEST_TIMEOUT_MS = 60000;
const SPLASH_MS = 1500;
const PAGE_SIZE = 24;
const CLOCK_ZONE = 'Australia/Sydney';

const PALETTE = [
  '#e53935', '#d81b60', '#8e24aa', '#5e35b1', '#3949ab', '#1e88e5', '#039be5', '#00acc1',
  '#00897b', '#43a047', '#7cb342', '#c0ca33', '#fdd835', '#ffb300', '#fb8c00', '#f4511e',
  '#6d4c41', '#757575', '#546e7a', '#ad1457', '#6a1b9a', '#283593', '#00695c', '#2e7d32',
];

// ---------------------------------------------------------------------------------------------------------
// Storage

function readJson(key, fallback) {
  try {
    const text = localStorage.getItem(key);
    if (text === null) return fallback;
    const value = JSON.parse(text);
    return value === null || value === undefined ? fallback : value;
  } catch {
    return fallback;
  }
}

function writeJson(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage may be full or disabled; the page works on without it.
  }
}

function readText(key) {
  try {
    const text = localStorage.getItem(key);
    if (text === null) return null;
    try {
      const value = JSON.parse(text);
      return typeof value === 'string' ? value : text;
    } catch {
      return text;
    }
  } catch {
    return null;
  }
}

// A stored tile is trusted no more than a fresh one: it is rebuilt field by field.
function sanitizeTile(raw, index) {
  if (!raw || typeof raw !== 'object') return null;
  return {
    id: typeof raw.id === 'string' ? raw.id : `api-${index}`,
    title: typeof raw.title === 'string' ? raw.title : `App #${index + 1}`,
    link: typeof raw.link === 'string' ? raw.link : '',
    icon: typeof raw.icon === 'string' ? raw.icon : null,
    color: typeof raw.color === 'string' && /^#[0-9a-fA-F]{6}$/.test(raw.color) ? raw.color : PALETTE[index % 24],
  };
}

// ---------------------------------------------------------------------------------------------------------
// Requests

function apiBase() {
  const base = readText('core_api_url');
  return base ? base.replace(/\/+$/, '') : '';
}

async function getJson(path) {
  const headers = { Accept: 'application/json', 'Content-Type': 'application/json' };
  const token = readText('auth_token');
  if (token) headers.Authorization = `Bearer ${token}`;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  try {
    const response = await fetch(apiBase() + path, { method: 'GET', headers, signal: controller.signal });
    if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
    return await response.json();
  } finally {
    clearTimeout(timer);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Links

// What opening a tile does: { mode: 'tab' | 'frame', url } with an http(s) address, or url null when the
// link is empty, "none" or anything that is not an http(s) address.
export function resolveLink(link) {
  let mode = 'frame';
  let address = typeof link === 'string' ? link : '';
  if (address.startsWith('newtab=1;')) {
    mode = 'tab';
    address = address.slice('newtab=1;'.length);
  }
  address = address.trim();
  if (address === '' || address === 'none') return { mode, url: null };
  try {
    const url = new URL(address, window.location.href);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return { mode, url: null };
    return { mode, url: url.href };
  } catch {
    return { mode, url: null };
  }
}

function orderKey(tile) {
  return `${tile.title}::${tile.link}`;
}

// Tiles named in the stored order first, in that order; the others after them in the server's order.
export function applyOrder(tiles, order) {
  if (!Array.isArray(order)) return tiles.slice();
  const rank = new Map();
  order.forEach((key, index) => {
    if (typeof key === 'string' && !rank.has(key)) rank.set(key, index);
  });
  const known = [];
  const rest = [];
  tiles.forEach((tile, index) => {
    const r = rank.get(orderKey(tile));
    if (r === undefined) rest.push(tile);
    else known.push({ tile, r, index });
  });
  known.sort((a, b) => a.r - b.r || a.index - b.index);
  return known.map((k) => k.tile).concat(rest);
}

export function tilesFromApps(list) {
  const kept = (Array.isArray(list) ? list : []).filter((app) => app && typeof app === 'object' && app.isVisible !== false);
  return kept.map((app, i) => ({
    id: `api-${i}`,
    title: typeof app.name === 'string' && app.name !== '' ? app.name : `App #${i + 1}`,
    link: typeof app.appUrl === 'string' ? app.appUrl : '',
    icon: typeof app.appIcon === 'string' && app.appIcon !== 'none' ? app.appIcon : null,
    color: PALETTE[i % PALETTE.length],
  }));
}

// ---------------------------------------------------------------------------------------------------------
// Device kind

function deviceKind() {
  const ua = navigator.userAgent || '';
  const width = window.innerWidth;
  if (/iPhone|iPod|Windows Phone|Android.*Mobile|Mobile.*Firefox|BlackBerry|Opera Mini/i.test(ua)) return 'phone';
  if (/iPad|Tablet|Android|Kindle|Silk|PlayBook/i.test(ua)) return 'tablet';
  if (width >= 600 && width <= 1024) return 'tablet';
  return 'desktop';
}

// ---------------------------------------------------------------------------------------------------------
// DOM helpers: text is set as text, attributes as attributes; there is no path from data to HTML.

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (key === 'className') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2).toLowerCase(), value);
    else if (key === 'style') Object.assign(node.style, value);
    else node.setAttribute(key, value);
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

const SVG_NS = 'http://www.w3.org/2000/svg';
function icon(paths, className = 'icon') {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', className);
  svg.setAttribute('aria-hidden', 'true');
  for (const d of paths) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}

const ICONS = {
  home: ['M10 20v-6h4v6h5v-8h3L12 3 2 12h3v8z'],
  apps: ['M4 8h4V4H4v4zm6 12h4v-4h-4v4zm-6 0h4v-4H4v4zm0-6h4v-4H4v4zm6 0h4v-4h-4v4zm6-10v4h4V4h-4zm-6 4h4V4h-4v4zm6 6h4v-4h-4v4zm0 6h4v-4h-4v4z'],
  app: ['M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z'],
  cloud: ['M19.35 10.04A7.49 7.49 0 0 0 12 4C9.11 4 6.6 5.64 5.35 8.04A5.994 5.994 0 0 0 0 14c0 3.31 2.69 6 6 6h13c2.76 0 5-2.24 5-5 0-2.64-2.05-4.78-4.65-4.96z'],
  search: ['M15.5 14h-.79l-.28-.27A6.471 6.471 0 0 0 16 9.5 6.5 6.5 0 1 0 9.5 16c1.61 0 3.09-.59 4.23-1.57l.27.28v.79l5 4.99L20.49 19l-4.99-5zm-6 0C7.01 14 5 11.99 5 9.5S7.01 5 9.5 5 14 7.01 14 9.5 11.99 14 9.5 14z'],
  close: ['M19 6.41 17.59 5 12 10.59 6.41 5 5 6.41 10.59 12 5 17.59 6.41 19 12 13.41 17.59 19 19 17.59 13.41 12z'],
  handle: ['M3 15h18v-2H3v2zm0 4h18v-2H3v2zm0-8h18V9H3v2zm0-6v2h18V5H3z'],
  recent: ['M13 3a9 9 0 0 0-9 9H1l3.89 3.89.07.14L9 12H6c0-3.87 3.13-7 7-7s7 3.13 7 7-3.13 7-7 7c-1.93 0-3.68-.79-4.94-2.06l-1.42 1.42A8.954 8.954 0 0 0 13 21a9 9 0 0 0 0-18zm-1 5v5l4.28 2.54.72-1.21-3.5-2.08V8H12z'],
};

// ---------------------------------------------------------------------------------------------------------
// State

const state = {
  tiles: (Array.isArray(readJson(APPS_KEY, [])) ? readJson(APPS_KEY, []) : []).map(sanitizeTile).filter(Boolean),
  opened: new Set((Array.isArray(readJson(OPENED_KEY, [])) ? readJson(OPENED_KEY, []) : []).filter((id) => typeof id === 'string')),
  deviceName: '',
  cloud: 'offline',
  browserOnline: navigator.onLine,
  search: '',
  editing: false,
  dragging: false,
  recent: [],
  frame: null,
  recentOpen: false,
  pointerNearTop: false,
  splash: true,
  page: 0,
};

// ---------------------------------------------------------------------------------------------------------
// Layout

const root = document.getElementById('root');

const clock = el('span', { className: 'clock', 'data-testid': 'clock' });
const toolbar = el('nav', { className: 'toolbar' }, [
  el('button', { className: 'tool-button home-button', type: 'button', title: 'Home', 'aria-label': 'Home', onClick: goHome }, [icon(ICONS.home)]),
  el('button', { className: 'tool-button apps-button', type: 'button', title: 'Apps', 'aria-label': 'Apps', onClick: toggleRecent }, [icon(ICONS.apps)]),
  el('span', { className: 'toolbar-spacer' }),
  clock,
]);

const splash = el('div', { className: 'splash', role: 'status' }, [
  el('div', { className: 'splash-title', text: 'tarquen os' }),
  el('div', { className: 'spinner', 'aria-hidden': 'true' }),
]);

const deviceNameNode = el('h1', { className: 'device-name' });
const badgeText = el('span', { className: 'badge-text' });
const badge = el('span', { className: 'badge' }, [icon(ICONS.cloud, 'badge-icon'), badgeText]);
const banner = el('header', { className: 'banner' }, [
  el('div', { className: 'banner-text' }, [
    el('div', { className: 'banner-label', text: 'Device' }),
    deviceNameNode,
    el('div', { className: 'banner-os', text: 'tarquen os' }),
  ]),
  badge,
]);

const sectionTitle = el('h2', { className: 'section-title' });
const searchInput = el('input', { className: 'search', type: 'search', 'aria-label': 'Search apps', autocomplete: 'off' });
searchInput.addEventListener('input', () => {
  state.search = searchInput.value;
  state.page = 0;
  renderContent();
});
const editButton = el('button', { className: 'pill edit-button', type: 'button', onClick: toggleEdit });
const recentButton = el('button', { className: 'pill recent-button', type: 'button', title: 'Recent Apps', onClick: toggleRecent }, [
  icon(ICONS.recent, 'pill-icon'),
  el('span', { text: 'Recent' }),
]);
const content = el('div', { className: 'content' });
const appsSection = el('section', { className: 'apps' }, [
  el('div', { className: 'section-head' }, [
    sectionTitle,
    el('label', { className: 'search-box' }, [icon(ICONS.search, 'search-icon'), searchInput]),
    el('div', { className: 'section-actions' }, [recentButton, editButton]),
  ]),
  content,
]);
const home = el('main', { className: 'home' }, [banner, appsSection]);

const frameAddress = el('span', { className: 'frame-address' });
const appFrame = el('iframe', { className: 'app-frame', title: 'Application', src: 'about:blank' });
const frameOverlay = el('div', { className: 'frame-overlay', hidden: '' }, [
  el('div', { className: 'frame-bar' }, [
    frameAddress,
    el('button', { className: 'frame-close', type: 'button', onClick: closeFrame }, [icon(ICONS.close, 'pill-icon'), el('span', { text: 'Close' })]),
  ]),
  appFrame,
  // The frame swallows pointer events; this strip along the bottom edge keeps the swipe-up gesture alive.
  el('div', { className: 'gesture-strip' }),
]);

const recentCards = el('div', { className: 'recent-cards' });
const recentOverlay = el('div', { className: 'recent-overlay', hidden: '' }, [
  el('h2', { className: 'recent-title', text: 'Recent Apps' }),
  recentCards,
]);
recentOverlay.addEventListener('click', (event) => {
  if (!event.target.closest('.recent-card')) closeRecent();
});

root.append(toolbar, home, frameOverlay, recentOverlay, splash);

// ---------------------------------------------------------------------------------------------------------
// Rendering

function renderBanner() {
  deviceNameNode.textContent = state.deviceName || 'Tarquen';
  const online = state.cloud !== 'offline' && state.browserOnline;
  const word = online ? state.cloud.charAt(0).toUpperCase() + state.cloud.slice(1) : 'Offline';
  badgeText.textContent = `Cloud ${word}`;
  badge.classList.toggle('online', online);
  badge.classList.toggle('offline', !online);
}

function visibleTiles() {
  const needle = state.search.trim().toLowerCase();
  if (!needle) return state.tiles;
  return state.tiles.filter((tile) => tile.title.toLowerCase().includes(needle));
}

function tileIcon(tile, className) {
  if (tile.icon) {
    const img = el('img', { className: `${className} tile-icon-image`, alt: '' });
    img.src = `data:image/png;base64,${tile.icon}`;
    return img;
  }
  return el('span', { className: `${className} tile-icon-default`, style: { background: tile.color } }, [icon(ICONS.app)]);
}

function renderTile(tile) {
  const node = el('button', { className: 'tile', type: 'button', 'data-id': tile.id }, [
    tileIcon(tile, 'tile-icon'),
    el('span', { className: 'tile-title', text: tile.title }),
    el('span', { className: 'tile-kind', text: 'Application' }),
  ]);
  node.classList.toggle('opened', state.opened.has(tile.id));
  node.addEventListener('click', () => openTile(tile));
  attachTileSwipe(node, tile);
  return node;
}

function renderGrid(tiles) {
  const pages = el('div', { className: 'pages' });
  for (let start = 0; start < tiles.length; start += PAGE_SIZE) {
    pages.append(el('div', { className: 'page' }, tiles.slice(start, start + PAGE_SIZE).map(renderTile)));
  }
  const count = Math.ceil(tiles.length / PAGE_SIZE);
  const dots = el('div', { className: 'dots' });
  for (let i = 0; i < count; i++) {
    dots.append(el('button', {
      className: 'dot', type: 'button', 'aria-label': `Page ${i + 1}`,
      onClick: () => pages.scrollTo({ left: i * pages.clientWidth, behavior: 'smooth' }),
    }));
  }
  const markDot = () => {
    const index = pages.clientWidth ? Math.round(pages.scrollLeft / pages.clientWidth) : 0;
    state.page = index;
    [...dots.children].forEach((dot, i) => dot.classList.toggle('active', i === index));
  };
  pages.addEventListener('scroll', markDot, { passive: true });
  requestAnimationFrame(() => {
    const page = Math.min(state.page, Math.max(count - 1, 0));
    if (page > 0) pages.scrollLeft = page * pages.clientWidth;
    markDot();
  });
  return [pages, count > 1 ? dots : null];
}

function renderEditList() {
  const list = el('ol', { className: 'edit-list' });
  for (const tile of state.tiles) {
    const handle = el('span', { className: 'drag-handle', 'aria-label': 'Drag to reorder', role: 'button' }, [icon(ICONS.handle)]);
    const item = el('li', { className: 'edit-item', 'data-id': tile.id }, [
      handle,
      tileIcon(tile, 'edit-icon'),
      el('span', { className: 'edit-title', text: tile.title }),
    ]);
    attachDrag(handle, item, list);
    list.append(item);
  }
  return list;
}

// What the content was last drawn from. Drawing the same again would replace the tiles under the user's
// finger, and a tap or a swipe that spans the redraw would be lost: the apps are asked for every 3 s.
let drawnFrom = null;

function renderContent() {
  if (state.dragging) return;
  sectionTitle.textContent = state.editing ? 'Editing' : 'All Applications';
  editButton.textContent = state.editing ? 'Done' : 'Edit';
  const tiles = visibleTiles();
  const from = JSON.stringify({ editing: state.editing, searching: state.search.trim() !== '', tiles });
  if (from === drawnFrom) return;
  drawnFrom = from;
  content.replaceChildren();
  if (tiles.length === 0) {
    const text = state.search.trim() ? 'No apps match your search.' : 'There are no apps currently deployed.';
    content.append(el('p', { className: 'empty', text }));
    return;
  }
  if (state.editing) {
    content.append(el('p', { className: 'edit-hint', text: 'Drag the handle to reorder apps. Order is saved automatically.' }), renderEditList());
    return;
  }
  for (const node of renderGrid(tiles)) if (node) content.append(node);
}

function renderSearchPlaceholder() {
  searchInput.placeholder = window.matchMedia('(max-width: 599px)').matches ? 'Search apps...' : 'Search...';
}

function renderToolbar() {
  const kind = deviceKind();
  const overlay = state.frame !== null || state.recentOpen;
  const desktop = kind === 'desktop' && window.innerWidth > 768;
  const shown = overlay || (desktop && state.pointerNearTop);
  toolbar.classList.toggle('shown', shown);
  clock.hidden = kind === 'phone';
}

const clockFormat = new Intl.DateTimeFormat('en-GB', {
  weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit', hour12: true, timeZone: CLOCK_ZONE,
});
function renderClock() {
  clock.textContent = clockFormat.format(new Date());
}

function renderRecent() {
  recentOverlay.hidden = !state.recentOpen;
  if (!state.recentOpen) {
    recentCards.replaceChildren();
    return;
  }
  const cards = state.recent.filter((tile) => resolveLink(tile.link).url !== null);
  if (cards.length === 0) {
    recentCards.replaceChildren(el('p', { className: 'empty recent-empty', text: 'No open apps' }));
    return;
  }
  recentCards.replaceChildren(...cards.map((tile) => {
    const preview = el('iframe', { className: 'recent-preview', title: tile.title, tabindex: '-1', loading: 'lazy' });
    preview.src = resolveLink(tile.link).url;
    return el('div', { className: 'recent-card', 'data-id': tile.id, onClick: () => { closeRecent(); openTile(tile); } }, [
      el('div', { className: 'recent-card-head' }, [
        tileIcon(tile, 'recent-icon'),
        el('span', { className: 'recent-card-title', text: tile.title }),
        el('button', {
          className: 'recent-close', type: 'button', 'aria-label': 'Close app',
          onClick: (event) => {
            event.stopPropagation();
            state.recent = state.recent.filter((t) => t.id !== tile.id);
            renderRecent();
          },
        }, [icon(ICONS.close)]),
      ]),
      el('div', { className: 'recent-preview-box' }, [preview]),
    ]);
  }));
}

// ---------------------------------------------------------------------------------------------------------
// Actions

function markOpened(tile) {
  if (state.opened.has(tile.id)) return;
  state.opened.add(tile.id);
  writeJson(OPENED_KEY, [...state.opened]);
  for (const node of content.querySelectorAll('.tile')) {
    if (node.dataset.id === tile.id) node.classList.add('opened');
  }
}

function openTile(tile) {
  const target = resolveLink(tile.link);
  if (target.mode === 'tab') {
    if (target.url) window.open(target.url, '_blank', 'noopener,noreferrer');
    return;
  }
  state.frame = tile;
  frameAddress.textContent = target.url ?? '';
  appFrame.src = target.url ?? 'about:blank';
  frameOverlay.hidden = false;
  markOpened(tile);
  if (tile.link !== 'none' && !state.recent.some((t) => t.id === tile.id)) state.recent.push(tile);
  state.recentOpen = false;
  renderRecent();
  renderToolbar();
}

function closeFrame() {
  state.frame = null;
  frameOverlay.hidden = true;
  appFrame.src = 'about:blank';
  frameAddress.textContent = '';
  renderToolbar();
}

function openRecent() {
  if (state.frame) closeFrame();
  state.recentOpen = true;
  renderRecent();
  renderToolbar();
}

function closeRecent() {
  state.recentOpen = false;
  renderRecent();
  renderToolbar();
}

function toggleRecent() {
  if (state.recentOpen) closeRecent();
  else openRecent();
}

function goHome() {
  closeFrame();
  closeRecent();
}

function toggleEdit() {
  state.editing = !state.editing;
  renderContent();
}

function storeTiles() {
  writeJson(APPS_KEY, state.tiles);
}

function endSplash() {
  if (!state.splash) return;
  state.splash = false;
  splash.classList.add('gone');
  setTimeout(() => splash.remove(), 400);
}

// ---------------------------------------------------------------------------------------------------------
// Gestures

// An upward swipe that starts in the lower 40% of an opened tile and runs more than 30 px, more up than
// sideways, opens its app.
function attachTileSwipe(node, tile) {
  let start = null;
  node.addEventListener('pointerdown', (event) => {
    const box = node.getBoundingClientRect();
    start = event.clientY >= box.top + box.height * 0.6 ? { x: event.clientX, y: event.clientY } : null;
  });
  node.addEventListener('pointerup', (event) => {
    if (!start || !state.opened.has(tile.id)) return;
    const dx = event.clientX - start.x;
    const dy = start.y - event.clientY;
    start = null;
    if (dy > 30 && dy > Math.abs(dx)) {
      event.preventDefault();
      openTile(tile);
    }
  });
}

// An upward swipe from within 72 px of the bottom edge, longer than 40 px and more up than sideways, opens
// the recent apps, from the home screen and from an open app.
let edgeSwipe = null;
document.addEventListener('pointerdown', (event) => {
  edgeSwipe = event.clientY >= window.innerHeight - 72 ? { x: event.clientX, y: event.clientY } : null;
});
document.addEventListener('pointerup', (event) => {
  if (!edgeSwipe) return;
  const dx = event.clientX - edgeSwipe.x;
  const dy = edgeSwipe.y - event.clientY;
  edgeSwipe = null;
  if (dy > 40 && dy > Math.abs(dx) && !state.recentOpen && !state.editing) openRecent();
});
document.addEventListener('pointermove', (event) => {
  if (event.pointerType !== 'mouse') return;
  const near = event.clientY <= 50;
  if (near !== state.pointerNearTop) {
    state.pointerNearTop = near;
    renderToolbar();
  }
});

// Reordering in edit mode: a drag starts after 5 px of movement, or after a 200 ms press on touch screens.
function attachDrag(handle, item, list) {
  handle.addEventListener('pointerdown', (event) => {
    event.preventDefault();
    const startY = event.clientY;
    const startX = event.clientX;
    let active = false;
    let pressTimer = null;
    const begin = () => {
      if (active) return;
      active = true;
      state.dragging = true;
      item.classList.add('dragging');
    };
    if (event.pointerType === 'touch') pressTimer = setTimeout(begin, 200);
    // Moving the item in the list takes the handle out of the document for a moment, which ends any pointer
    // capture; the window keeps hearing the pointer.
    const move = (e) => {
      if (e.pointerId !== event.pointerId) return;
      if (!active) {
        if (event.pointerType !== 'touch' && Math.hypot(e.clientX - startX, e.clientY - startY) > 5) begin();
        else return;
      }
      e.preventDefault();
      const siblings = [...list.children].filter((node) => node !== item);
      const after = siblings.find((node) => {
        const box = node.getBoundingClientRect();
        return e.clientY < box.top + box.height / 2;
      });
      if (after) list.insertBefore(item, after);
      else list.append(item);
    };
    const end = (e) => {
      if (e.pointerId !== event.pointerId) return;
      clearTimeout(pressTimer);
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', end);
      if (!active) return;
      item.classList.remove('dragging');
      state.dragging = false;
      const byId = new Map(state.tiles.map((tile) => [tile.id, tile]));
      state.tiles = [...list.children].map((node) => byId.get(node.dataset.id)).filter(Boolean);
      storeTiles();
      writeJson(ORDER_KEY, state.tiles.map(orderKey));
      renderContent();
    };
    window.addEventListener('pointermove', move, { passive: false });
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
  });
}

// ---------------------------------------------------------------------------------------------------------
// Polling

async function refreshApps() {
  try {
    const body = await getJson('/apps');
    const apps = body && typeof body === 'object' ? body.apps ?? {} : {};
    state.deviceName = typeof apps.deviceName === 'string' ? apps.deviceName : '';
    state.tiles = applyOrder(tilesFromApps(apps.list), readJson(ORDER_KEY, []));
    storeTiles();
    renderBanner();
    renderContent();
  } catch {
    // The tiles stay as they were.
  } finally {
    endSplash();
  }
}

async function refreshState() {
  try {
    const body = await getJson('/state');
    if (body && typeof body.state === 'string') {
      state.cloud = body.state;
      renderBanner();
    }
  } catch {
    // The badge stays as it was.
  }
}

window.addEventListener('online', () => {
  state.browserOnline = true;
  renderBanner();
});
window.addEventListener('offline', () => {
  state.browserOnline = false;
  renderBanner();
});
window.addEventListener('resize', () => {
  renderSearchPlaceholder();
  renderToolbar();
});

renderBanner();
renderSearchPlaceholder();
renderContent();
renderToolbar();
renderClock();
setInterval(renderClock, 1000);
setTimeout(endSplash, SPLASH_MS);
refreshState();
refreshApps();
setInterval(refreshState, STATE_PERIOD_MS);
setInterval(refreshApps, APPS_PERIOD_MS);
