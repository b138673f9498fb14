// Occurrences of a repeating event against the test Radicale: an edit, a drag and a delete of one
// occurrence ask "Only this event / All events in the series", and the server then holds an
// override, a moved series (its time zone kept) or an excluded date; deleting asks first. The
// form makes a repeating, reminded event in the calendar chosen, each calendar in its colour. Then
// all-day events with the browser in Auckland and Kestro in Los Angeles: shown on their own day,
// made and renamed as dates. Screens in Romanian, English and Japanese at 1024 and 1440 pixels.
// users: cal17 cal18
// timeout: 300
import { scenario, waitFor } from './harness.mjs';
import { both, inLanguage, recordCalls } from './ui.mjs';

const pad = (n) => String(n).padStart(2, '0');
const dayKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const addDays = (d, n) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
const date = (d) => dayKey(d).replace(/-/g, '');
// A wall time of this process's zone as iCalendar writes it beside a TZID.
const wall = (d, h) => `${date(d)}T${pad(h)}0000`;
const mondayOf = (d) => addDays(d, -((d.getDay() + 6) % 7));

function ics(...lines) {
  return ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//kestro e2e//EN', ...lines, 'END:VCALENDAR', ''].join('\n');
}

scenario(async (t) => {
  // ---- part one: the page and the core in Bucharest, a weekly series in that zone
  process.env.TZ = 'Europe/Bucharest';
  const cal = t.caldav('cal17');
  await cal.reset({ lucru: 'Lucru', personal: 'Personal' });
  const today = new Date();
  // Four Mondays, all inside the month grid (its first row starts on the Monday before the 1st).
  const first = mondayOf(new Date(today.getFullYear(), today.getMonth(), 1));
  const mondays = [0, 1, 2, 3].map((w) => addDays(first, 7 * w));
  const wednesdays = mondays.map((m) => addDays(m, 2));
  await cal.put('lucru', 'weekly.ics', ics(
    'BEGIN:VEVENT', 'UID:weekly@e2e', 'DTSTAMP:20260101T000000Z', 'SUMMARY:Ședință',
    `DTSTART;TZID=Europe/Bucharest:${wall(mondays[0], 10)}`, `DTEND;TZID=Europe/Bucharest:${wall(mondays[0], 11)}`,
    'RRULE:FREQ=WEEKLY;COUNT=4', 'END:VEVENT'));

  const k = await t.serve({ env: { TZ: 'Europe/Bucharest' } });
  await k.call('AddCalendarAccount', { id: '', name: 'Lucru', url: cal.url, username: 'cal17', password: 'cal17-pw', color: '', insecure: false });
  const calls = [];
  const page = await t.open(k, {
    viewport: { width: 1440, height: 900 },
    context: { timezoneId: 'Europe/Bucharest' },
    before: both(inLanguage('ro'), recordCalls(calls)),
  });
  const settled = () => page.locator('section.calendar[aria-busy="false"]').waitFor({ timeout: 45000 });
  const chip = (d, text = 'Ședință') => page.locator(`.cell[data-day="${dayKey(d)}"] .chip`, { hasText: text });
  const shownOn = async () => (await page.locator('.cell .chip', { hasText: 'Ședință' }).evaluateAll((els) => els
    .map((e) => `${e.closest('.cell').dataset.day} ${e.textContent.replace(/\s+/g, ' ').trim()}`))).sort();
  const detail = page.locator('.dialog.event-detail');
  const form = page.locator('.dialog.event-form');
  const ask = page.locator('.dialog.ask-dialog');
  const move = page.locator('.dialog.move-event');
  const lang = async (code) => {
    await page.locator('.tb-lang').click();
    await page.locator(`.lang-item[data-lang=${code}]`).click();
  };

  await page.locator('.views .view').nth(1).click();
  await settled();
  await chip(mondays[3]).waitFor({ timeout: 45000 });

  // ---- an edit of one occurrence: the form asks, "only this event" writes an override
  await chip(mondays[1]).click();
  await detail.locator('button.edit').click();
  await form.locator('input[name=summary]').fill('Ședință (doar aceasta)');
  await form.locator('button.save').click();
  await ask.locator('button.only-this').waitFor({ timeout: 5000 });
  await t.screenshot(page, 'ask-edit-ro-1440');
  if (calls.some((c) => /^UpdateCalendar/.test(c.method))) throw new Error('saved before the answer');
  await ask.locator('button.only-this').click();
  await form.waitFor({ state: 'detached', timeout: 45000 });
  await settled();
  let stored = await cal.text('lucru');
  if (!stored.includes(`RECURRENCE-ID;TZID=Europe/Bucharest:${wall(mondays[1], 10)}`) ||
      !stored.includes('SUMMARY:Ședință (doar aceasta)') || !stored.includes(`DTSTART;TZID=Europe/Bucharest:${wall(mondays[0], 10)}`)) {
    throw new Error(`one occurrence's edit on the server:\n${stored}`);
  }
  let want = [`${dayKey(mondays[0])} 10:00 Ședință`, `${dayKey(mondays[1])} 10:00 Ședință (doar aceasta)`,
    `${dayKey(mondays[2])} 10:00 Ședință`, `${dayKey(mondays[3])} 10:00 Ședință`];
  if (JSON.stringify(await shownOn()) !== JSON.stringify(want)) throw new Error(`after the edit: ${await shownOn()}`);

  // ---- a drag of one occurrence to Wednesday, for the whole series: every event moves, the
  // series keeps its zone
  await chip(mondays[2]).dragTo(page.locator(`.cell[data-day="${dayKey(wednesdays[2])}"]`));
  await move.locator('button.all-events').waitFor({ timeout: 5000 });
  await t.screenshot(page, 'ask-move-ro-1440');
  await move.locator('button.all-events').click();
  await move.waitFor({ state: 'detached', timeout: 45000 });
  await settled();
  stored = await cal.text('lucru');
  if (!stored.includes(`DTSTART;TZID=Europe/Bucharest:${wall(wednesdays[0], 10)}`) ||
      !stored.includes(`RECURRENCE-ID;TZID=Europe/Bucharest:${wall(wednesdays[1], 10)}`) || /DTSTART:\d+T\d+Z/.test(stored)) {
    throw new Error(`the moved series on the server:\n${stored}`);
  }
  want = [`${dayKey(wednesdays[0])} 10:00 Ședință`, `${dayKey(wednesdays[1])} 10:00 Ședință (doar aceasta)`,
    `${dayKey(wednesdays[2])} 10:00 Ședință`, `${dayKey(wednesdays[3])} 10:00 Ședință`];
  await waitFor(async () => JSON.stringify(await shownOn()) === JSON.stringify(want), { timeout: 10000, what: 'the series on Wednesdays' });

  // ---- deleting one occurrence asks, then excludes just that date
  await chip(wednesdays[3]).click();
  await detail.locator('button.delete').click();
  await ask.locator('button.only-this').waitFor({ timeout: 5000 });
  await t.screenshot(page, 'ask-delete-ro-1440');
  await ask.locator('button.only-this').click();
  await ask.waitFor({ state: 'detached', timeout: 45000 });
  await settled();
  stored = await cal.text('lucru');
  if (!stored.includes(`EXDATE;TZID=Europe/Bucharest:${wall(wednesdays[3], 10)}`)) throw new Error(`the excluded date:\n${stored}`);
  await waitFor(async () => JSON.stringify(await shownOn()) === JSON.stringify(want.slice(0, 3)), { timeout: 10000, what: 'one occurrence gone' });

  // ---- the same questions in English and Japanese, narrow; then the whole series goes
  await page.setViewportSize({ width: 1024, height: 720 });
  for (const code of ['en', 'ja']) {
    await lang(code);
    await chip(wednesdays[0]).click();
    await detail.locator('button.delete').click();
    await ask.locator('button.all-events').waitFor({ timeout: 5000 });
    await t.screenshot(page, `ask-delete-${code}-1024`);
    await ask.locator('button.cancel').click();
    await ask.waitFor({ state: 'detached', timeout: 5000 });
  }
  await lang('ro');
  await page.setViewportSize({ width: 1440, height: 900 });
  await chip(wednesdays[0]).click();
  await detail.locator('button.delete').click();
  await ask.locator('button.all-events').click();
  await ask.waitFor({ state: 'detached', timeout: 45000 });
  await settled();
  await waitFor(async () => (await shownOn()).length === 0, { timeout: 10000, what: 'the series gone' });
  if ((await cal.text('lucru')).includes('Ședință')) throw new Error('the deleted series is still on the server');

  // ---- the form: another calendar of the account, a weekly rule on two days ending after four
  // times, a reminder; each calendar its own colour
  await page.locator('button.new-event').click();
  await form.locator('select[name=calendar]').selectOption({ label: '● Personal' });
  await form.locator('input[name=summary]').fill('Yoga');
  await form.locator('input[name=date]').fill(dayKey(mondays[0]));
  await form.locator('input[name=date]').dispatchEvent('change');
  await form.locator('input[name=startTime]').fill('18:00');
  await form.locator('input[name=endTime]').fill('19:00');
  await form.locator('select[name=repeat]').selectOption('weekly');
  await form.locator('label.day', { has: page.locator('input[value="3"]') }).click();
  await form.locator('select[name=ends]').selectOption('count');
  await form.locator('input[name=count]').fill('4');
  await form.locator('select[name=reminder]').selectOption('15');
  await t.screenshot(page, 'form-repeat-ro-1440');
  await form.locator('button.save').click();
  await form.waitFor({ state: 'detached', timeout: 45000 });
  await settled();
  const personal = await cal.text('personal');
  const rule = /^RRULE:(.*)$/m.exec(personal)?.[1].trim().split(';').sort().join(';');
  if (rule !== 'BYDAY=MO,TH;COUNT=4;FREQ=WEEKLY' || !personal.includes('TRIGGER:-PT15M') || !personal.includes('SUMMARY:Yoga')) {
    throw new Error(`the repeating event in the chosen calendar:\n${personal}`);
  }
  const yogaDays = await page.locator('.cell .chip', { hasText: 'Yoga' }).evaluateAll((els) => els.map((e) => e.closest('.cell').dataset.day));
  const wantYoga = [mondays[0], addDays(mondays[0], 3), mondays[1], addDays(mondays[1], 3)].map(dayKey);
  if (JSON.stringify(yogaDays) !== JSON.stringify(wantYoga)) throw new Error(`Yoga shows on ${yogaDays}`);
  await page.locator('.cell .chip', { hasText: 'Yoga' }).first().click();
  await detail.locator('.rule', { hasText: 'În fiecare săptămână: luni, joi, de 4 ori' }).waitFor({ timeout: 5000 });
  await detail.locator('.reminder', { hasText: 'Cu 15 minute înainte' }).waitFor({ timeout: 5000 });
  await t.screenshot(page, 'detail-repeat-ro-1440');
  await page.keyboard.press('Escape');
  // A second event in the other calendar has the other colour.
  await page.locator('button.new-event').click();
  await form.locator('input[name=summary]').fill('Raport');
  await form.locator('input[name=date]').fill(dayKey(mondays[2]));
  await form.locator('button.save').click();
  await form.waitFor({ state: 'detached', timeout: 45000 });
  await settled();
  const colour = (text) => page.locator('.cell .chip', { hasText: text }).first().evaluate((e) => getComputedStyle(e).getPropertyValue('--ev'));
  if ((await colour('Yoga')) === (await colour('Raport'))) throw new Error('two calendars share one colour');

  // ---- the week view opens at the first event of its days (Yoga at 18:00), in view
  await page.locator('button.mode[data-mode=week]').click();
  await settled();
  for (let i = 0; i < 8 && !(await page.locator(`.dhead[data-day="${dayKey(mondays[0])}"]`).count()); i++) {
    await page.locator('button.prev').click();
    await settled();
  }
  const inView = await page.locator('.scroll').evaluate((el) => {
    const piece = [...el.querySelectorAll('.piece')].find((p) => p.textContent.includes('Yoga'));
    if (!piece) return false;
    const r = piece.getBoundingClientRect();
    const box = el.getBoundingClientRect();
    return r.top >= box.top && r.bottom <= box.bottom;
  });
  if (!inView) throw new Error('the week view did not open at its first event');
  await t.screenshot(page, 'week-first-event-ro-1440');
  await page.locator('button.mode[data-mode=month]').click();
  await page.locator('button.today').click();
  await settled();
  for (const code of ['en', 'ja']) {
    await page.setViewportSize({ width: 1024, height: 720 });
    await lang(code);
    await page.locator('button.new-event').click();
    await form.locator('select[name=repeat]').selectOption('weekly');
    await form.locator('select[name=ends]').selectOption('until');
    await t.screenshot(page, `form-repeat-${code}-1024`);
    await form.locator('button.cancel').click();
    await form.waitFor({ state: 'detached', timeout: 5000 });
  }
  await lang('ro');
  await page.setViewportSize({ width: 1440, height: 900 });

  // ---- part two: the browser in Auckland, Kestro in Los Angeles; all-day events are days
  process.env.TZ = 'Pacific/Auckland';
  const days = t.caldav('cal18');
  await days.reset({ zile: 'Zile' });
  const now = new Date();
  const d1 = new Date(now.getFullYear(), now.getMonth(), 9);
  const d2 = new Date(now.getFullYear(), now.getMonth(), 16);
  await days.put('zile', 'free.ics', ics('BEGIN:VEVENT', 'UID:free@e2e', 'DTSTAMP:20260101T000000Z', 'SUMMARY:Zi liberă',
    `DTSTART;VALUE=DATE:${date(d1)}`, `DTEND;VALUE=DATE:${date(addDays(d1, 1))}`, 'END:VEVENT'));
  const far = await t.serve({ env: { TZ: 'America/Los_Angeles' } });
  await far.call('AddCalendarAccount', { id: '', name: 'Zile', url: days.url, username: 'cal18', password: 'cal18-pw', color: '', insecure: false });
  const p2 = await t.open(far, { viewport: { width: 1440, height: 900 }, context: { timezoneId: 'Pacific/Auckland' }, before: inLanguage('ro') });
  const settled2 = () => p2.locator('section.calendar[aria-busy="false"]').waitFor({ timeout: 45000 });
  const allDayOn = async (text) => p2.locator('.cell .chip.all-day', { hasText: text }).evaluateAll((els) => els.map((e) => e.closest('.cell').dataset.day));
  await p2.locator('.views .view').nth(1).click();
  await settled2();
  await p2.locator('.cell .chip', { hasText: 'Zi liberă' }).first().waitFor({ timeout: 45000 });
  if (JSON.stringify(await allDayOn('Zi liberă')) !== JSON.stringify([dayKey(d1)])) throw new Error(`the all-day event shows on ${await allDayOn('Zi liberă')}`);

  // Made in the form on d2: stored as that date.
  await p2.locator('button.new-event').click();
  const form2 = p2.locator('.dialog.event-form');
  await form2.locator('input[name=summary]').fill('Concediu');
  await form2.locator('input[name=date]').fill(dayKey(d2));
  await form2.locator('input[name=allDay]').check();
  await form2.locator('button.save').click();
  await form2.waitFor({ state: 'detached', timeout: 45000 });
  await settled2();
  let zile = await days.text('zile');
  if (!zile.includes(`DTSTART;VALUE=DATE:${date(d2)}`) || !zile.includes(`DTEND;VALUE=DATE:${date(addDays(d2, 1))}`)) {
    throw new Error(`the new all-day event on the server:\n${zile}`);
  }
  if (JSON.stringify(await allDayOn('Concediu')) !== JSON.stringify([dayKey(d2)])) throw new Error(`the new all-day event shows on ${await allDayOn('Concediu')}`);

  // Renamed: its dates stay as they were written.
  await p2.locator(`.cell[data-day="${dayKey(d1)}"] .chip`, { hasText: 'Zi liberă' }).click();
  await p2.locator('.dialog.event-detail button.edit').click();
  if ((await form2.locator('input[name=date]').inputValue()) !== dayKey(d1)) throw new Error('the edit form shows another day');
  await form2.locator('input[name=summary]').fill('Zi liberă (mutată în acte)');
  await form2.locator('button.save').click();
  await form2.waitFor({ state: 'detached', timeout: 45000 });
  await settled2();
  zile = await days.text('zile');
  if (!zile.includes('SUMMARY:Zi liberă (mutată în acte)') || !zile.includes(`DTSTART;VALUE=DATE:${date(d1)}`) ||
      !zile.includes(`DTEND;VALUE=DATE:${date(addDays(d1, 1))}`)) {
    throw new Error(`the renamed all-day event on the server:\n${zile}`);
  }
  await t.screenshot(p2, 'all-day-auckland-ro-1440');
});
