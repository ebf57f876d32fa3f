// Loads the status page in Debian's chromium (headless, through
// puppeteer-core) and checks what a person would read on it against the
// store folders laid out by browser_test.sh and the batches it sent:
// the numbers of each store, the bars of each plot, that the page loaded
// nothing from elsewhere and that the console shows no error. Writes a
// screenshot of the page.
//
//   node page_check.mjs ADMIN_URL DRIVE_ROOT SCREENSHOT SENT_AT
//
// SENT_AT: the time (ms since the epoch) the last batch was sent; the check
// waits for a scan that began after it.
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const [adminUrl, driveRoot, screenshot, sentAt] = process.argv.slice(2);
const failures = [];
// Objects compare by their entries, whatever their order.
const canonical = v => JSON.stringify(v && typeof v === 'object' && !Array.isArray(v)
                                        ? Object.fromEntries(Object.entries(v).sort()) : v);
const expect = (what, actual, wanted) => {
  if (canonical(actual) !== canonical(wanted)) {
    failures.push(`${what}: got ${JSON.stringify(actual)}, want ${JSON.stringify(wanted)}`);
  }
};

// The stores the test laid out: their folders on disk and the figures the
// page must show (browser_test.sh sends the batches behind the counts).
const stores = [
  {code: 'VELDOR', folder: 'd/Pedidos/VELDOR', pending: 2, confirmed: 5, imported: 1,
   uploads: 2, confirmations: 2, errors: 0},
  {code: 'SÃOJOSÉ', folder: 'd/Pedidos/SãoJosé', pending: 1, confirmed: 1, imported: 0,
   uploads: 1, confirmations: 0, errors: 1},
  {code: 'LOJA12', folder: null, pending: 0, confirmed: 0, imported: 0,
   uploads: 0, confirmations: 0, errors: 0},
];
// Codes sent that no settings name: today's counts alone, a control byte
// shown as its value in a box.
const visitors = [{code: 'LOJA\\x01', boxes: 1, uploads: 0, confirmations: 0, errors: 1}];

// The hour label ("YYYY-MM-DDTHH:00", UTC as the server runs with TZ=UTC)
// of each batch file of a folder, counted, for the last 24 hours.
function expectedBars(folder, firstHour) {
  const bars = {};
  if (folder === null) return bars;
  for (const name of fs.readdirSync(path.join(driveRoot, folder))) {
    // A hidden name is none of the store's batches: its listing never shows one.
    if (name.startsWith('.') || !/\.(dwl|xml)$/i.test(name)) continue;
    const written = fs.statSync(path.join(driveRoot, folder, name)).mtimeMs;
    if (written < firstHour || written >= firstHour + 24 * 3600e3) continue;
    const label = new Date(Math.floor(written / 3600e3) * 3600e3).toISOString().slice(0, 13) + ':00';
    bars[label] = (bars[label] || 0) + 1;
  }
  return bars;
}

// Waits (at most 30 s, two scan intervals) for a scan that saw the batches sent.
async function freshScan() {
  for (let i = 0; i < 300; ++i) {
    const status = await (await fetch(new URL('/status.json', adminUrl))).json();
    if (status.scan && Date.parse(status.scan.at) >= Number(sentAt)) return status.scan;
    await new Promise(resolve => setTimeout(resolve, 100));
  }
  throw new Error('no scan after the batches were sent within 30 s');
}

const scan = await freshScan();
// Today's counts start again at midnight (UTC here): past it, they are not checked.
const sameDay = new Date(Number(sentAt)).toISOString().slice(0, 10) === new Date().toISOString().slice(0, 10);
const todays = new Set(['uploads', 'confirmations', 'errors']);
const chromium = process.env.CHROMIUM || 'chromium';
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync', `--user-data-dir=${process.env.CHROMIUM_PROFILE}`];
// The sandbox needs an unprivileged user; as root chromium runs without it.
if (process.getuid() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({executablePath: chromium, headless: true, args, pipe: true});
try {
  const page = await browser.newPage();
  await page.setViewport({width: 1400, height: 900});
  const problems = [];
  page.on('console', m => { if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`); });
  page.on('pageerror', e => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', r => problems.push(`request failed: ${r.url()}`));
  const origin = new URL(adminUrl).origin;
  page.on('request', r => { if (!r.url().startsWith(origin) && !r.url().startsWith('data:')) problems.push(`request elsewhere: ${r.url()}`); });

  const answer = await page.goto(adminUrl, {waitUntil: 'load'});
  expect('status of /', answer.status(), 200);
  expect('content type of /', answer.headers()['content-type'], 'text/html; charset=utf-8');
  expect('readiness', await page.$eval('#readiness', e => e.textContent), 'ready');
  const refresh = await page.$eval('meta[http-equiv="refresh"]', e => e.content);
  expect('refresh', refresh, '15');

  const firstHour = Date.parse(scan.first_hour);
  const rows = await page.$$eval('#stores tr[data-store]', trs => trs.map(tr => {
    const cells = {};
    for (const td of tr.querySelectorAll('td[data-field]')) cells[td.dataset.field] = td.textContent;
    const bars = {};
    for (const rect of tr.querySelectorAll('svg.plot rect.bar')) bars[rect.dataset.hour] = Number(rect.dataset.count);
    return {store: tr.dataset.store, cells, bars, rects: tr.querySelectorAll('svg.plot rect.bar').length,
            boxes: tr.querySelectorAll('td[data-field="store"] span.ctl').length};
  }));
  expect('stores shown', rows.map(r => r.store), [...stores, ...visitors].map(s => s.code));
  for (const v of visitors) {
    const row = rows.find(r => r.store === v.code);
    if (!row) continue;
    expect(`${v.code} store cell`, row.cells.store, v.code);
    expect(`${v.code} control bytes boxed`, row.boxes, v.boxes);
    for (const field of sameDay ? ['uploads', 'confirmations', 'errors'] : []) {
      expect(`${v.code} ${field}`, Number(row.cells[field]), v[field]);
    }
  }
  const controls = await page.$eval('body', b => b.textContent.match(/[\x00-\x08\x0b-\x1f\x7f-\x9f]/g));
  expect('control characters in the page', controls, null);
  const allBars = {};
  for (const s of stores) {
    const row = rows.find(r => r.store === s.code);
    if (!row) continue;
    expect(`${s.code} store cell`, row.cells.store, s.code);
    for (const field of ['pending', 'confirmed', 'imported', 'uploads', 'confirmations', 'errors']) {
      if (todays.has(field) && !sameDay) continue;
      expect(`${s.code} ${field}`, Number(row.cells[field]), s[field]);
    }
    expect(`${s.code} bars`, row.rects, 24);
    const bars = Object.fromEntries(Object.entries(row.bars).filter(([, n]) => n > 0));
    const wanted = expectedBars(s.folder, firstHour);
    expect(`${s.code} plot`, bars, wanted);
    for (const [hour, n] of Object.entries(wanted)) allBars[hour] = (allBars[hour] || 0) + n;
  }
  expect('LOJA12 note', (await page.$eval('tr[data-store="LOJA12"] td[data-field="folder"]', e => e.textContent)),
         'D:\\Pedidos\\LOJA12no folder yet');

  // The plot of all stores: each bar's count, and heights in proportion.
  const all = await page.$$eval('svg.plot[data-store=""] rect.bar',
                                rs => rs.map(r => [r.dataset.hour, Number(r.dataset.count), Number(r.getAttribute('height'))]));
  expect('bars of all stores', all.length, 24);
  expect('plot of all stores', Object.fromEntries(all.filter(b => b[1] > 0).map(b => [b[0], b[1]])), allBars);
  const most = Math.max(...all.map(b => b[1]));
  const tallest = Math.max(...all.map(b => b[2]));
  for (const [hour, n, height] of all) {
    if (Math.abs(height - tallest * n / most) > 0.2) failures.push(`bar ${hour}: height ${height} for ${n} of ${most}`);
  }
  const totals = await page.$$eval('#all td[data-field]', tds => Object.fromEntries(tds.map(t => [t.dataset.field, t.textContent])));
  expect('all pending', Number(totals.pending), 3);
  expect('all confirmed', Number(totals.confirmed), 6);
  expect('all imported', Number(totals.imported), 1);
  if (sameDay) {
    expect('all uploads', Number(totals.uploads), 3);
    expect('all confirmations', Number(totals.confirmations), 2);
    expect('all errors', Number(totals.errors), 2);
  }
  if (!/^\d\d:\d\d:\d\d$/.test(totals['last-upload'])) failures.push(`last upload: ${totals['last-upload']}`);
  if (!/^\d\d:\d\d:\d\d$/.test(totals['last-confirmation'])) failures.push(`last confirmation: ${totals['last-confirmation']}`);

  const refusals = await page.$$eval('#refusals tr[data-kind]',
                                     trs => Object.fromEntries(trs.map(t => [t.dataset.kind, Number(t.querySelector('td[data-field]').textContent)])));
  expect('failed login checks', refusals.login_checks_failed, 1);
  expect('refused connections', refusals.connection_limit, 0);

  await page.screenshot({path: screenshot, fullPage: true});
  failures.push(...problems);
} finally {
  await browser.close();
}
if (failures.length) {
  for (const f of failures) console.error(`FAIL ${f}`);
  process.exit(1);
}
console.log('status page: every figure as expected');
