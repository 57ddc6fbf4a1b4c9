// The device's app screen in headless Chromium, served by the real agent, with "/apps" fed by containers
// labelled here on the harness engine.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  Containers, appLabels, eventually, launchBrowser, newPage, startAgent, startAppServer, tileTitles, waitForTiles,
} from './support.mjs';

// A 1x1 PNG, as the label carries it: Base64 without the data-URL prefix.
const PIXEL = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const HOSTILE_DEVICE = '<img src=x onerror="window.__xss=\'device\'">Gate';

let agent;
let containers;
let apps;
let chrome;

before(async () => {
  containers = new Containers();
  apps = await startAppServer();
  agent = await startAgent({ deviceName: HOSTILE_DEVICE });
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  containers?.removeAll();
  agent?.stop();
  apps?.close();
});

// Opens the page and waits for the first "/apps" answer to be drawn.
async function openScreen(marker, options = {}) {
  const { context, page } = await newPage(chrome.browser, { marker, ...options });
  const answered = page.waitForResponse((response) => response.url().endsWith('/apps'));
  await page.goto(agent.base + '/');
  await answered;
  await eventually(() => page.$eval('.splash', () => false).catch(() => true), 'the splash to go');
  return { context, page };
}

describe('app screen', () => {
  it('shows visible apps only, in the engine order, with names, default and image icons', async () => {
    const m = 'm-tiles';
    containers.run(appLabels({ url: `${apps.base}/alpha-${m}`, name: `Alpha ${m}`, icon: PIXEL }));
    containers.run(appLabels({ url: `${apps.base}/nameless-${m}`, name: '' }));
    containers.run(appLabels({ url: `${apps.base}/unnamed-${m}` }));
    containers.run(appLabels({ url: `${apps.base}/hidden-${m}`, visible: 'false', name: `Hidden ${m}` }));
    containers.run(appLabels({ url: `${apps.base}/half-${m}`, visible: null, name: `Half ${m}` }));
    containers.run(appLabels({ url: `${apps.base}/stopped-${m}`, name: `Stopped ${m}` }), { running: false });

    const { context, page } = await openScreen(m);
    // Newest first: "Unnamed" (index 0), the nameless one (index 1, so "App #2"), then Alpha.
    await waitForTiles(page, 3);
    assert.deepEqual(await tileTitles(page), ['Unnamed', 'App #2', `Alpha ${m}`]);

    const tiles = await page.$$eval('.tile', (nodes) => nodes.map((node) => ({
      id: node.dataset.id,
      image: node.querySelector('img.tile-icon')?.src ?? null,
      fallback: node.querySelector('.tile-icon-default') !== null,
      kind: node.querySelector('.tile-kind').textContent,
    })));
    assert.deepEqual(tiles, [
      { id: 'api-0', image: null, fallback: true, kind: 'Application' },
      { id: 'api-1', image: null, fallback: true, kind: 'Application' },
      { id: 'api-2', image: `data:image/png;base64,${PIXEL}`, fallback: false, kind: 'Application' },
    ]);
    assert.equal(await page.$eval('.section-title', (node) => node.textContent), 'All Applications');
    assert.equal(await page.$eval('.banner-label', (node) => node.textContent), 'Device');
    assert.equal(await page.$eval('.banner-os', (node) => node.textContent), 'tarquen os');
    assert.equal(await page.title(), 'tarquen os');

    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('tarquen_apps')));
    assert.deepEqual(stored.map((tile) => tile.title), ['Unnamed', 'App #2', `Alpha ${m}`]);
    await context.close();
  });

  it('ends the splash and says there are no apps when the agent cannot be reached', async () => {
    const { context, page } = await newPage(chrome.browser);
    await context.route('**/apps', (route) => route.abort());
    await context.route('**/state', (route) => route.abort());
    await page.goto(agent.base + '/');
    assert.equal(await page.$eval('.splash-title', (node) => node.textContent), 'tarquen os');
    await eventually(() => page.$eval('.splash', () => false).catch(() => true), 'the splash to go');
    assert.equal(await page.$eval('.empty', (node) => node.textContent), 'There are no apps currently deployed.');
    assert.equal(await page.$eval('.badge-text', (node) => node.textContent), 'Cloud Offline');
    await context.close();
  });

  it('shows the cloud badge from /state and from the browser\'s own connectivity', async () => {
    const { context, page } = await openScreen('m-badge');
    const badge = () => page.$eval('.badge-text', (node) => node.textContent);
    // The agent is offline here: its cloud is not reachable from the test.
    await eventually(async () => (await badge()) === 'Cloud Offline', 'Cloud Offline');
    await context.close();

    const online = await newPage(chrome.browser, { marker: 'm-badge' });
    await online.context.route('**/state', (route) => route.fulfill({ status: 200, body: '{"state":"online"}' }));
    await online.page.goto(agent.base + '/');
    const onlineBadge = () => online.page.$eval('.badge-text', (node) => node.textContent);
    await eventually(async () => (await onlineBadge()) === 'Cloud Online', 'Cloud Online');
    await online.context.setOffline(true);
    await eventually(async () => (await onlineBadge()) === 'Cloud Offline',
      'Cloud Offline while the browser is offline');
    await online.context.setOffline(false);
    await eventually(async () => (await onlineBadge()) === 'Cloud Online', 'Cloud Online again');
    await online.context.close();
  });

  it('filters tiles by title, ignoring case and surrounding blanks', async () => {
    const m = 'm-search';
    containers.run(appLabels({ url: `${apps.base}/pump-${m}`, name: `Pump ${m}` }));
    containers.run(appLabels({ url: `${apps.base}/valve-${m}`, name: `Valve ${m}` }));
    const { context, page } = await openScreen(m);
    await waitForTiles(page, 2);

    const cases = [
      ['  PUMP ', [`Pump ${m}`]],
      ['valve', [`Valve ${m}`]],
      [m.toUpperCase(), [`Valve ${m}`, `Pump ${m}`]],
      ['', [`Valve ${m}`, `Pump ${m}`]],
    ];
    for (const [text, expected] of cases) {
      await page.fill('.search', text);
      assert.deepEqual(await tileTitles(page), expected, `search ${JSON.stringify(text)}`);
    }
    await page.fill('.search', 'no such app');
    assert.equal(await page.$eval('.empty', (node) => node.textContent), 'No apps match your search.');
    await context.close();
  });

  it('keeps the order set in edit mode across a reload, and puts new apps after it', async () => {
    const m = 'm-order';
    containers.run(appLabels({ url: `${apps.base}/one-${m}`, name: `One ${m}` }));
    containers.run(appLabels({ url: `${apps.base}/two-${m}`, name: `Two ${m}` }));
    containers.run(appLabels({ url: `${apps.base}/three-${m}`, name: `Three ${m}` }));
    const { context, page } = await openScreen(m);
    await waitForTiles(page, 3);
    assert.deepEqual(await tileTitles(page), [`Three ${m}`, `Two ${m}`, `One ${m}`]);

    await page.click('.edit-button');
    assert.equal(await page.$eval('.section-title', (node) => node.textContent), 'Editing');
    assert.equal(await page.$eval('.edit-button', (node) => node.textContent), 'Done');
    assert.equal(await page.$eval('.edit-hint', (node) => node.textContent),
      'Drag the handle to reorder apps. Order is saved automatically.');
    // Drag the last entry above the first.
    const handles = await page.$$('.drag-handle');
    const from = await handles[2].boundingBox();
    const to = await handles[0].boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2 - 10, { steps: 3 });
    await page.mouse.move(to.x + to.width / 2, to.y + 2, { steps: 10 });
    await page.mouse.up();
    const order = await page.evaluate(() => JSON.parse(localStorage.getItem('tarquen_app_order')));
    assert.deepEqual(order, [`One ${m}::${apps.base}/one-${m}`, `Three ${m}::${apps.base}/three-${m}`,
      `Two ${m}::${apps.base}/two-${m}`]);
    await page.click('.edit-button');

    containers.run(appLabels({ url: `${apps.base}/four-${m}`, name: `Four ${m}` }));
    await page.reload();
    await waitForTiles(page, 4);
    assert.deepEqual(await tileTitles(page), [`One ${m}`, `Three ${m}`, `Two ${m}`, `Four ${m}`]);
    await context.close();
  });

  it('keeps a tap or a swipe on a tile that spans a refresh of the apps', async () => {
    const m = 'm-refresh';
    containers.run(appLabels({ url: `${apps.base}/steady-${m}`, name: `Steady ${m}` }));
    const { context, page } = await openScreen(m);
    await waitForTiles(page, 1);
    // The swipe opens only a tile opened before.
    await page.click('.tile[data-id="api-0"]');
    await page.click('.frame-close');

    const gestures = [
      // name, where the press starts (a share of the tile's height), how far up the pointer moves
      ['tap', 0.5, 0],
      ['swipe up from the lower part', 0.9, 40],
    ];
    for (const [name, at, up] of gestures) {
      const box = await page.locator('.tile[data-id="api-0"]').boundingBox();
      const x = box.x + box.width / 2;
      const y = box.y + box.height * at;
      await page.mouse.move(x, y);
      await page.mouse.down();
      // The same apps again, answered and drawn while the pointer is down.
      await page.waitForResponse((response) => response.url().endsWith('/apps'), { timeout: 10000 });
      await page.waitForTimeout(300);
      await page.mouse.move(x, y - up, { steps: 5 });
      await page.mouse.up();
      assert.equal(await page.$eval('.frame-overlay', (node) => node.hidden), false, name);
      assert.equal(await page.$eval('.app-frame', (node) => node.src), `${apps.base}/steady-${m}`, name);
      await page.click('.frame-close');
    }
    // New apps are still drawn as they come.
    containers.run(appLabels({ url: `${apps.base}/late-${m}`, name: `Late ${m}` }));
    assert.deepEqual(await waitForTiles(page, 2), [`Late ${m}`, `Steady ${m}`]);
    await context.close();
  });

  it('opens the recent apps with a swipe up from the 72 px strip over an open app', async () => {
    const m = 'm-strip';
    containers.run(appLabels({ url: `${apps.base}/strip-${m}`, name: `Strip ${m}` }));
    const { context, page } = await openScreen(m, { contextOptions: { hasTouch: true } });
    await waitForTiles(page, 1);
    const viewport = page.viewportSize();
    const x = viewport.width / 2;
    // A finger on a touch screen, as on the device.
    const cdp = await context.newCDPSession(page);
    const touch = (type, y) => cdp.send('Input.dispatchTouchEvent', {
      type, touchPoints: type === 'touchEnd' ? [] : [{ x, y }],
    });
    // Where the swipe starts, in pixels above the bottom edge: all within the strip, over the app's frame.
    for (const start of [71, 60, 4]) {
      await page.click('.tile[data-id="api-0"]');
      const strip = await page.$eval('.gesture-strip', (node) => {
        const box = node.getBoundingClientRect();
        return { height: box.height, bottom: box.bottom };
      });
      assert.deepEqual(strip, { height: 72, bottom: viewport.height });
      await touch('touchStart', viewport.height - start);
      for (let step = 1; step <= 5; step++) await touch('touchMove', viewport.height - start - step * 20);
      await touch('touchEnd');
      assert.equal(await page.$eval('.recent-overlay', (node) => node.hidden), false, `from ${start} px`);
      assert.equal(await page.$eval('.frame-overlay', (node) => node.hidden), true, `from ${start} px`);
      assert.deepEqual(await page.$$eval('.recent-card-title', (nodes) => nodes.map((node) => node.textContent)),
        [`Strip ${m}`]);
      await page.click('.home-button');
    }
    await context.close();
  });

  it('shows the clock in Sydney time whatever the browser\'s zone', async () => {
    const { context, page } = await newPage(chrome.browser, {
      marker: 'm-clock', contextOptions: { timezoneId: 'America/Los_Angeles' },
    });
    // 00:30 UTC is 11:30 in Sydney (daylight time) and 16:30 the day before in Los Angeles.
    await page.clock.setFixedTime(new Date('2024-01-15T00:30:00Z'));
    await page.goto(agent.base + '/');
    const text = await eventually(() => page.$eval('.clock', (node) => node.textContent), 'the clock');
    assert.equal(text, 'Mon 15 Jan, 11:30 am');
    await context.close();
  });

  it('renders hostile labels as text and follows only http(s) links', async () => {
    const m = 'm-xss';
    const hostileName = `<img src=x onerror="window.__xss='name'">${m}`;
    containers.run(appLabels({ url: `javascript:window.__xss='frame'//${m}`, name: `Script ${m}` }));
    containers.run(appLabels({ url: `newtab=1;javascript:window.__xss='tab'//${m}`, name: `Tab script ${m}` }));
    containers.run(appLabels({
      url: `${apps.base}/good-${m}`, name: hostileName, icon: `x" onerror="window.__xss='icon'`,
    }));
    containers.run(appLabels({ url: `newtab=1;${apps.base}/tab-${m}`, name: `New tab ${m}` }));

    const { context, page } = await openScreen(m);
    await waitForTiles(page, 4);
    assert.deepEqual(await tileTitles(page), [`New tab ${m}`, hostileName, `Tab script ${m}`, `Script ${m}`]);
    assert.equal(await page.$eval('.device-name', (node) => node.textContent), HOSTILE_DEVICE);
    assert.equal(await page.$$eval('.tile-title img, .device-name img', (nodes) => nodes.length), 0);
    assert.equal(await page.$eval('.tile[data-id="api-1"] img.tile-icon', (node) => node.getAttribute('src')),
      `data:image/png;base64,x" onerror="window.__xss='icon'`);

    let popups = 0;
    context.on('page', () => { popups += 1; });
    const tile = (id) => page.click(`.tile[data-id="${id}"]`);

    await tile('api-3'); // javascript: in the frame: no address
    assert.equal(await page.$eval('.frame-overlay', (node) => node.hidden), false);
    assert.equal(await page.$eval('.app-frame', (node) => node.src), 'about:blank');
    await page.click('.frame-close');
    await tile('api-2'); // javascript: in a new tab: nothing opens
    await tile('api-1'); // a good link in the frame
    assert.equal(await page.$eval('.app-frame', (node) => node.src), `${apps.base}/good-${m}`);
    assert.equal(await page.$eval('.frame-address', (node) => node.textContent), `${apps.base}/good-${m}`);
    await page.click('.frame-close');

    const popup = context.waitForEvent('page');
    await tile('api-0'); // a good link in a new tab, without a way back to the opener
    const opened = await popup;
    await opened.waitForLoadState();
    assert.equal(opened.url(), `${apps.base}/tab-${m}`);
    assert.equal(await opened.evaluate(() => window.opener), null);
    assert.equal(popups, 1);

    assert.equal(await page.evaluate(() => window.__xss), undefined);
    const opened_ids = await page.evaluate(() => JSON.parse(localStorage.getItem('tarquen_opened_ids')));
    assert.deepEqual(opened_ids, ['api-3', 'api-1']);
    assert.equal(await page.$eval('.tile[data-id="api-1"]', (node) => node.classList.contains('opened')), true);

    // Recent apps: only the app with an address that was opened in the frame.
    await page.click('.recent-button');
    assert.deepEqual(await page.$$eval('.recent-card-title', (nodes) => nodes.map((node) => node.textContent)),
      [hostileName]);
    await page.click('.recent-close');
    assert.equal(await page.$eval('.recent-empty', (node) => node.textContent), 'No open apps');
    await context.close();
  });
});
