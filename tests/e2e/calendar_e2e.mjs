// The calendar against the test Radicale: the empty state (no listing asked), a refused account,
// adding one, a recurring event with an excluded and an overridden occurrence shown right in the
// month, week and day views, a crowded day (overlaps, a long title, "+N", an event across
// midnight, a multi-day all-day event), creating, editing, dragging to another day with the
// confirmation, deleting after a confirmation, and a calendar account that becomes unreachable while another still
// shows. Screens in Romanian, English and Japanese at 1024 and 1440 pixels.
// users: cal15 cal16
// timeout: 300
import { createServer, request } from 'node:http';
import { scenario, testenv, waitFor } from './harness.mjs';
import { both, inLanguage, recordCalls } from './ui.mjs';

// The page, the core and this file all count days in the same zone.
const ZONE = 'Europe/Bucharest';
process.env.TZ = ZONE;

const pad = (n) => String(n).padStart(2, '0');
const dayKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const addDays = (d, n) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
const at = (d, h, m = 0) => new Date(d.getFullYear(), d.getMonth(), d.getDate(), h, m);
const utc = (d) => d.toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
const date = (d) => dayKey(d).replace(/-/g, '');

function ics(...events) {
  return ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//kestro e2e//EN', ...events.flat(), 'END:VCALENDAR', ''].join('\n');
}

function vevent({ uid, start, end, summary, allDay = false, extra = [] }) {
  const when = allDay
    ? [`DTSTART;VALUE=DATE:${date(start)}`, `DTEND;VALUE=DATE:${date(end)}`]
    : [`DTSTART:${utc(start)}`, `DTEND:${utc(end)}`];
  return ['BEGIN:VEVENT', `UID:${uid}`, `DTSTAMP:${utc(new Date())}`, ...when, `SUMMARY:${summary}`, ...extra, 'END:VEVENT'];
}

const LONG = 'Prezentarea trimestrială a rezultatelor financiare pentru consiliul de administrație și acționari';

scenario(async (t) => {
  const work = t.caldav('cal15');
  const home = t.caldav('cal16');
  await work.reset({ lucru: 'Lucru' });
  await home.reset({ acasa: 'Acasă' });

  const today = new Date();
  const monday = addDays(today, -((today.getDay() + 6) % 7));
  const [tue, wed, thu, fri, sat, sun] = [1, 2, 3, 4, 5, 6].map((n) => addDays(monday, n));

  // A daily meeting Monday to Friday at 08:00: Wednesday excluded, Thursday's moved to 14:00.
  await work.put('lucru', 'daily.ics', ics(
    vevent({ uid: 'daily@e2e', start: at(monday, 8), end: at(monday, 8, 30), summary: 'Sincronizare zilnică',
      extra: ['RRULE:FREQ=DAILY;COUNT=5', `EXDATE:${utc(at(wed, 8))}`] }),
    vevent({ uid: 'daily@e2e', start: at(thu, 14), end: at(thu, 14, 30), summary: 'Sincronizare zilnică (mutată)',
      extra: [`RECURRENCE-ID:${utc(at(thu, 8))}`] }),
  ));
  // A crowded Tuesday.
  const crowd = [
    ['review', 9, 0, 10, 30, 'Revizie cod'],
    ['interview', 9, 30, 11, 0, 'Interviu candidat'],
    ['call', 10, 0, 10, 45, 'Apel client'],
    ['long', 12, 0, 13, 0, LONG],
    ['lunch', 13, 0, 14, 0, 'Prânz'],
    ['s1', 15, 0, 15, 30, 'Scurt 1'],
    ['s2', 16, 0, 16, 30, 'Scurt 2'],
  ];
  for (const [id, h1, m1, h2, m2, summary] of crowd) {
    await work.put('lucru', `${id}.ics`, ics(vevent({ uid: `${id}@e2e`, start: at(tue, h1, m1), end: at(tue, h2, m2), summary })));
  }
  await work.put('lucru', 'night.ics', ics(vevent({ uid: 'night@e2e', start: at(tue, 23), end: at(wed, 1), summary: 'Mentenanță server' })));
  await work.put('lucru', 'conf.ics', ics(vevent({ uid: 'conf@e2e', start: tue, end: fri, allDay: true, summary: 'Conferință' })));

  const k = await t.serve({ env: { TZ: ZONE } });
  const calls = [];
  const page = await t.open(k, {
    viewport: { width: 1440, height: 900 },
    context: { timezoneId: ZONE },
    before: both(inLanguage('ro'), recordCalls(calls)),
  });
  const view = page.locator('section.calendar');
  const settled = () => page.locator('section.calendar[aria-busy="false"]').waitFor({ timeout: 45000 });
  const texts = (sel) => page.locator(sel).allInnerTexts();

  // ---- empty state: nothing listed without accounts
  await page.locator('.views .view').nth(1).click();
  await view.locator('.empty-state').waitFor({ timeout: 10000 });
  await t.screenshot(page, 'empty-ro');
  if (calls.some((c) => c.method === 'CalendarEvents')) throw new Error('CalendarEvents asked without calendar accounts');
  if (!(await page.locator('button.new-event').isDisabled())) throw new Error('new event enabled without accounts');

  // ---- a refused account, then the right one
  await view.locator('button.connect').click();
  const dlg = page.locator('.dialog.cal-accounts');
  await dlg.locator('input[name=name]').fill('Lucru');
  await dlg.locator('input[name=url]').fill(work.url);
  await dlg.locator('input[name=username]').fill('cal15');
  await dlg.locator('input[name=password]').fill('wrong-pw');
  await dlg.locator('button.add').click();
  await dlg.locator('.error-line', { hasText: 'conectare CalDAV eșuată: ' }).waitFor({ timeout: 45000 });
  await t.screenshot(page, 'account-refused-ro');
  await dlg.locator('input[name=password]').fill('cal15-pw');
  await dlg.locator('button.add').click();
  await dlg.waitFor({ state: 'detached', timeout: 45000 });
  await settled();

  // ---- the recurring event in the week view: Wednesday's excluded, Thursday's moved
  const daily = async (d) => (await texts(`.col[data-day="${dayKey(d)}"] .piece .summary`)).filter((s) => s.startsWith('Sincronizare'));
  await page.locator('button.mode[data-mode=week]').click();
  await settled();
  const week = await Promise.all([monday, tue, wed, thu, fri].map(daily));
  const wantWeek = [['Sincronizare zilnică'], ['Sincronizare zilnică'], [], ['Sincronizare zilnică (mutată)'], ['Sincronizare zilnică']];
  if (JSON.stringify(week) !== JSON.stringify(wantWeek)) throw new Error(`recurring event in the week: ${JSON.stringify(week)}`);
  // Overlaps stand side by side: the three morning events of Tuesday share the width.
  const widths = await page.locator(`.col[data-day="${dayKey(tue)}"] .piece`).evaluateAll((els) => els
    .filter((e) => /Revizie|Interviu|Apel/.test(e.textContent)).map((e) => Math.round(e.getBoundingClientRect().left)));
  if (new Set(widths).size !== 3) throw new Error(`overlapping events not side by side: ${widths}`);
  // Across midnight: on Tuesday evening and early Wednesday.
  for (const d of [tue, wed]) {
    if (!(await texts(`.col[data-day="${dayKey(d)}"] .piece .summary`)).includes('Mentenanță server')) throw new Error(`night event missing on ${dayKey(d)}`);
  }
  const confDays = await page.locator('.allday-cell .chip', { hasText: 'Conferință' }).count();
  if (confDays !== 3) throw new Error(`all-day conference on ${confDays} days, not 3`);
  await page.locator('.scroll').evaluate((el) => (el.scrollTop = 7.5 * 48));
  await t.screenshot(page, 'week-ro-1440');

  // ---- the day view of Thursday: only the moved occurrence
  await page.locator('button.mode[data-mode=day]').click();
  await settled();
  while ((await page.locator('.dhead').getAttribute('data-day')) !== dayKey(thu)) {
    const shown = await page.locator('.dhead').getAttribute('data-day');
    await page.locator(shown < dayKey(thu) ? 'button.next' : 'button.prev').click();
    await settled();
  }
  if (JSON.stringify(await daily(thu)) !== JSON.stringify(['Sincronizare zilnică (mutată)'])) throw new Error(`day view of Thursday: ${await daily(thu)}`);
  const top = await page.locator('.piece', { hasText: '(mutată)' }).evaluate((e) => parseFloat(e.style.top));
  if (top !== 14 * 48) throw new Error(`the moved occurrence at ${top}px, not 14:00`);
  await t.screenshot(page, 'day-ro');

  // ---- month view: Tuesday's cell ends in "+N" that opens the day
  await page.locator('button.mode[data-mode=month]').click();
  await page.locator('button.today').click();
  await settled();
  const tueCell = page.locator(`.cell[data-day="${dayKey(tue)}"]`);
  const more = tueCell.locator('button.more');
  const moreText = await more.innerText();
  const shownChips = await tueCell.locator('.chip').count();
  if (!/^\+\d+ mai multe$/.test(moreText) || shownChips + Number(moreText.match(/\d+/)[0]) !== 10) {
    throw new Error(`Tuesday's cell: ${shownChips} chips and "${moreText}"`);
  }
  if ((await texts(`.cell[data-day="${dayKey(wed)}"] .chip`)).some((s) => s.includes('Sincronizare'))) throw new Error('excluded Wednesday shows in the month');
  await t.screenshot(page, 'month-ro-1440');

  // ---- create on Saturday through the form
  await page.locator('button.new-event').click();
  const form = page.locator('.dialog.event-form');
  await form.locator('button.save').click();
  await form.locator('.error-line', { hasText: 'Adaugă un titlu.' }).waitFor({ timeout: 5000 });
  await form.locator('input[name=summary]').fill('Planificare');
  await form.locator('input[name=date]').fill(dayKey(sat));
  await form.locator('input[name=startTime]').fill('10:00');
  await form.locator('input[name=endTime]').fill('11:30');
  await t.screenshot(page, 'form-new-ro');
  await form.locator('button.save').click();
  await form.waitFor({ state: 'detached', timeout: 45000 });
  await settled();
  const satChip = page.locator(`.cell[data-day="${dayKey(sat)}"] .chip`, { hasText: 'Planificare' });
  if ((await satChip.innerText()).replace(/\s+/g, ' ') !== '10:00 Planificare') throw new Error(`new chip: ${await satChip.innerText()}`);
  let stored = await work.text('lucru');
  if (!stored.includes('SUMMARY:Planificare') || !stored.includes(`DTSTART:${utc(at(sat, 10))}`) || !stored.includes(`DTEND:${utc(at(sat, 11, 30))}`)) {
    throw new Error('the new event is not on the server as made');
  }

  // ---- edit through the details
  await satChip.click();
  const detail = page.locator('.dialog.event-detail');
  await detail.locator('.when', { hasText: '10:00 – 11:30' }).waitFor({ timeout: 5000 });
  await detail.locator('button.edit').click();
  await form.locator('input[name=summary]').fill('Planificare Q3');
  await form.locator('input[name=location]').fill('Sala Mare');
  await form.locator('button.save').click();
  await form.waitFor({ state: 'detached', timeout: 45000 });
  await settled();
  stored = await work.text('lucru');
  if (!stored.includes('SUMMARY:Planificare Q3') || !stored.includes('LOCATION:Sala Mare')) throw new Error('the edit did not reach the server');

  // ---- an edit made on a stale listing is refused instead of overwriting the newer change
  await page.locator(`.cell[data-day="${dayKey(tue)}"] .chip`, { hasText: 'Revizie cod' }).click();
  await detail.locator('button.edit').click();
  await work.put('lucru', 'review.ics', ics(vevent({ uid: 'review@e2e', start: at(tue, 9), end: at(tue, 10, 30), summary: 'Revizie cod (schimbată)' })));
  await form.locator('input[name=summary]').fill('Revizie cod (a mea)');
  await form.locator('button.save').click();
  await form.locator('.error-line', { hasText: 'modificat pe server între timp' }).waitFor({ timeout: 45000 });
  await t.screenshot(page, 'conflict-ro');
  await form.locator('button.cancel').click();
  await form.waitFor({ state: 'detached', timeout: 5000 });
  stored = await work.text('lucru');
  if (!stored.includes('SUMMARY:Revizie cod (schimbată)') || stored.includes('(a mea)')) throw new Error('the stale edit overwrote the server');

  // ---- an all-day event from the form: stored as dates, shown on its one day
  await page.locator('button.new-event').click();
  await form.locator('input[name=summary]').fill('Zi liberă');
  await form.locator('input[name=date]').fill(dayKey(fri));
  await form.locator('input[name=allDay]').check();
  await form.locator('button.save').click();
  await form.waitFor({ state: 'detached', timeout: 45000 });
  await settled();
  stored = await work.text('lucru');
  if (!stored.includes(`DTSTART;VALUE=DATE:${date(fri)}`) || !stored.includes(`DTEND;VALUE=DATE:${date(sat)}`)) {
    throw new Error('the all-day event is not stored as one date');
  }
  const freeDays = await page.locator('.cell .chip.all-day', { hasText: 'Zi liberă' }).evaluateAll((els) => els.map((e) => e.closest('.cell').dataset.day));
  if (JSON.stringify(freeDays) !== JSON.stringify([dayKey(fri)])) throw new Error(`the all-day event shows on ${freeDays}`);

  // ---- drag to Sunday: cancel first, then confirm
  const q3 = page.locator(`.cell[data-day="${dayKey(sat)}"] .chip`, { hasText: 'Planificare Q3' });
  await q3.dragTo(page.locator(`.cell[data-day="${dayKey(sun)}"]`));
  const move = page.locator('.dialog.move-event');
  await move.waitFor({ timeout: 5000 });
  const body = await move.locator('.body').innerText();
  if (!body.startsWith('Muți „Planificare Q3” în duminică, ')) throw new Error(`move text: ${body}`);
  await t.screenshot(page, 'move-ro');
  await page.keyboard.press('Escape');
  await move.waitFor({ state: 'detached', timeout: 5000 });
  await page.locator(`.cell[data-day="${dayKey(sat)}"] .chip`, { hasText: 'Planificare Q3' }).dragTo(page.locator(`.cell[data-day="${dayKey(sun)}"]`));
  await move.locator('button.confirm').click();
  await move.waitFor({ state: 'detached', timeout: 45000 });
  await settled();
  await page.locator(`.cell[data-day="${dayKey(sun)}"] .chip`, { hasText: 'Planificare Q3' }).waitFor({ timeout: 5000 });
  stored = await work.text('lucru');
  if (!stored.includes(`DTSTART:${utc(at(sun, 10))}`) || !stored.includes(`DTEND:${utc(at(sun, 11, 30))}`)) throw new Error('the move did not reach the server');

  // ---- other languages and widths
  const lang = async (code) => {
    await page.locator('.tb-lang').click();
    await page.locator(`.lang-item[data-lang=${code}]`).click();
  };
  await lang('en');
  await page.setViewportSize({ width: 1024, height: 720 });
  await t.screenshot(page, 'month-en-1024');
  await page.locator(`.cell[data-day="${dayKey(sun)}"] .chip`, { hasText: 'Planificare Q3' }).click();
  await t.screenshot(page, 'detail-en-1024');
  await page.keyboard.press('Escape');
  await page.locator('button.mode[data-mode=week]').click();
  await settled();
  await page.locator('.scroll').evaluate((el) => (el.scrollTop = 7.5 * 48));
  await t.screenshot(page, 'week-en-1024');
  await lang('ja');
  await t.screenshot(page, 'week-ja-1024');
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.locator('button.mode[data-mode=month]').click();
  await settled();
  await t.screenshot(page, 'month-ja-1440');
  await lang('ro');

  // ---- delete, after a confirmation (cancelled once)
  await page.locator(`.cell[data-day="${dayKey(sun)}"] .chip`, { hasText: 'Planificare Q3' }).click();
  await detail.locator('button.delete').click();
  const ask = page.locator('.dialog.ask-dialog');
  await ask.locator('.body', { hasText: 'Ștergi „Planificare Q3”?' }).waitFor({ timeout: 5000 });
  await t.screenshot(page, 'delete-ask-ro');
  await ask.locator('button.cancel').click();
  await ask.waitFor({ state: 'detached', timeout: 5000 });
  if (!(await work.text('lucru')).includes('Planificare Q3')) throw new Error('a cancelled delete removed the event');
  await page.locator(`.cell[data-day="${dayKey(sun)}"] .chip`, { hasText: 'Planificare Q3' }).click();
  await detail.locator('button.delete').click();
  await ask.locator('button.confirm').click();
  await waitFor(async () => !(await page.locator('.chip', { hasText: 'Planificare Q3' }).count()), { timeout: 45000, what: 'the deleted event gone' });
  if ((await work.text('lucru')).includes('Planificare')) throw new Error('deleted event still on the server');

  // ---- a second account that becomes unreachable: its problem shows, the first one's events stay
  const radicale = new URL(testenv('KESTRO_CALDAV_URL'));
  const proxy = createServer((req, res) => {
    const up = request({ host: radicale.hostname, port: radicale.port, path: req.url, method: req.method, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
  await page.locator('button.calendars').click();
  await dlg.locator('input[name=name]').fill('Acasă');
  await dlg.locator('input[name=url]').fill(`http://127.0.0.1:${proxy.address().port}/cal16/`);
  await dlg.locator('input[name=username]').fill('cal16');
  await dlg.locator('input[name=password]').fill('cal16-pw');
  await dlg.locator('button.add').click();
  await dlg.waitFor({ state: 'detached', timeout: 45000 });
  await settled();
  proxy.closeAllConnections();
  await new Promise((r) => proxy.close(r));
  await page.locator('button.next').click();
  await settled();
  await page.locator('button.prev').click();
  await settled();
  const problem = page.locator('.cal-error.problem', { hasText: 'Acasă' });
  await problem.waitFor({ timeout: 5000 });
  if (!(await page.locator('.chip', { hasText: 'Conferință' }).count())) throw new Error('the reachable calendar stopped showing');
  await t.screenshot(page, 'unreachable-ro');
  await page.locator('button.calendars').click();
  await t.screenshot(page, 'accounts-ro');
  const homeId = await problem.getAttribute('data-account');
  await dlg.locator(`.account[data-id="${homeId}"] button.remove`).click();
  await ask.locator('.body', { hasText: 'Elimini „Acasă” din Kestro?' }).waitFor({ timeout: 5000 });
  await t.screenshot(page, 'account-remove-ask-ro');
  await ask.locator('button.confirm').click();
  await waitFor(async () => (await dlg.locator('.account').count()) === 1, { timeout: 45000, what: 'the account deleted after its confirmation' });
  await settled();
  if (await page.locator('.cal-error.problem').count()) throw new Error('the deleted account still reports a problem');
});
