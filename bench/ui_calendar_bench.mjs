// The calendar in a real browser against the test Radicale: how long a month switch ("›" then
// "‹", alternating) takes until the new grid is painted, and until the events of the new range
// are painted (which includes the core's CalDAV listing). Seeds the Radicale user cal30 with
// KESTRO_CAL_EVENTS events (default 400) spread over the three months around today.
//
//   scripts/testenv run node bench/ui_calendar_bench.mjs build-test/kestro
//
// Needs tests/e2e/node_modules (`cd tests/e2e && npm ci`), /usr/bin/chromium and the test servers.
// Environment: KESTRO_CAL_EVENTS (events seeded), KESTRO_CAL_SWITCHES (month switches, default 20),
// KESTRO_CAL_MODE (month, week or day; default month).
//
// Figures, taken in the page with performance.now(): from the click event's timeStamp (Playwright's
// real mouse input) to the end of the frame after the range title changed ("grid"), and to the end
// of the frame after the view stopped being busy ("events").
import { resolve } from 'node:path';
import { CalDav, launchBrowser, openPage, Serve, withDeadline } from '../tests/e2e/harness.mjs';

const bin = process.argv[2];
if (!bin) {
  console.error('usage: node bench/ui_calendar_bench.mjs KESTRO_BINARY');
  process.exit(2);
}
const envInt = (name, dflt) => {
  const v = Number.parseInt(process.env[name] ?? '', 10);
  return Number.isFinite(v) && v > 0 ? v : dflt;
};
const EVENTS = envInt('KESTRO_CAL_EVENTS', 400);
const SWITCHES = envInt('KESTRO_CAL_SWITCHES', 20);
const MODE = process.env.KESTRO_CAL_MODE || 'month';
const USER = 'cal30';

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))];
};
const utc = (d) => d.toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');

const dav = new CalDav(USER);
await dav.reset({ bench: 'Bench' });
const now = new Date();
const first = new Date(now.getFullYear(), now.getMonth() - 1, 1);
const seeding = Date.now();
for (let i = 0; i < EVENTS; i++) {
  // About five a day over ninety days, some overlapping, every tenth all-day.
  const day = new Date(first.getFullYear(), first.getMonth(), first.getDate() + (i % 90));
  const start = new Date(day.getFullYear(), day.getMonth(), day.getDate(), 8 + ((i * 7) % 10), (i % 4) * 15);
  const allDay = i % 10 === 0;
  const d8 = (d) => utc(d).slice(0, 8);
  const when = allDay
    ? [`DTSTART;VALUE=DATE:${d8(day)}`, `DTEND;VALUE=DATE:${d8(new Date(day.getFullYear(), day.getMonth(), day.getDate() + 1))}`]
    : [`DTSTART:${utc(start)}`, `DTEND:${utc(new Date(start.getTime() + 45 * 60000))}`];
  await dav.put('bench', `e${i}.ics`, ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//kestro bench//EN', 'BEGIN:VEVENT',
    `UID:e${i}@bench`, `DTSTAMP:${utc(now)}`, ...when, `SUMMARY:Eveniment ${i}`, 'END:VEVENT', 'END:VCALENDAR', ''].join('\n'));
}
console.log(`seeded ${EVENTS} events in ${((Date.now() - seeding) / 1000).toFixed(1)} s`);

const serve = await Serve.start({ bin: resolve(bin), artefacts: '/tmp/kestro-ui-calendar-bench', label: 'bench' });
const browser = await launchBrowser();
try {
  await serve.call('AddCalendarAccount', { id: '', name: 'Bench', url: dav.url, username: USER, password: `${USER}-pw`, color: '', insecure: false });
  const page = await openPage(browser, serve, { viewport: { width: 1440, height: 900 } });
  await page.locator('.views .view').nth(1).click();
  const idle = () => page.locator('section.calendar[aria-busy="false"] .range-title').waitFor({ timeout: 60000 });
  await idle();
  if (MODE !== 'month') {
    await page.locator(`button.mode[data-mode=${MODE}]`).click();
    await idle();
  }
  const grid = [];
  const events = [];
  for (let i = 0; i < SWITCHES; i++) {
    const button = i % 2 ? 'button.prev' : 'button.next';
    // Arm the observers, then click with real input, then collect.
    await page.evaluate((sel) => {
      const title = document.querySelector('.range-title');
      const view = document.querySelector('section.calendar');
      const before = title.textContent;
      const endOfFrame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)));
      window.__bench = new Promise((resolveBench) => {
        let start = 0;
        let gridAt = null;
        document.querySelector(sel).addEventListener('click', (e) => (start = e.timeStamp), { once: true, capture: true });
        const mo = new MutationObserver(() => {
          if (!gridAt && title.textContent !== before) gridAt = endOfFrame();
          if (gridAt && view.getAttribute('aria-busy') === 'false') {
            mo.disconnect();
            Promise.all([gridAt, endOfFrame()]).then(([g, ev]) => resolveBench({ grid: g - start, events: ev - start }));
          }
        });
        mo.observe(view, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['aria-busy'] });
      });
    }, button);
    await page.locator(button).click();
    const r = await withDeadline(page.evaluate(() => window.__bench), 60000, 'a month switch');
    grid.push(r.grid);
    events.push(r.events);
  }
  const chips = await page.locator('.chip, .piece').count();
  const f = (xs) => `median ${quantile(xs, 0.5).toFixed(1)} ms, p90 ${quantile(xs, 0.9).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms`;
  console.log(`${MODE} switches: ${SWITCHES}, ${EVENTS} events seeded, ${chips} drawn on the last screen`);
  console.log(`  grid painted:   ${f(grid)}`);
  console.log(`  events painted: ${f(events)}`);
} finally {
  await browser.close();
  await serve.stop();
}
