// Drives the terminal page in headless Chromium for the browser test, and prints what it saw as
// one JSON object. Usage: node drive.js '<json>' with
//   {"page": URL of the page through the gateway, "elsewhere": URL of the page from another origin,
//    "host", "port", "user", "password": the SSH login, "screenshot": where to keep a picture,
//    "chromium": the browser's path}
'use strict';
const puppeteer = require('puppeteer-core');

const config = JSON.parse(process.argv[2]);
const DEADLINE = 20000;

// The terminal's lines as text (wide characters once each).
function lines(page) {
  return page.evaluate(() => {
    const buffer = window.terminalPage.term.buffer.active;
    const out = [];
    for (let i = 0; i < buffer.length; i++) out.push(buffer.getLine(i).translateToString(true));
    return out;
  });
}

async function waitFor(what, check) {
  const end = Date.now() + DEADLINE;
  for (;;) {
    const found = await check();
    if (found) return found;
    if (Date.now() > end) throw new Error('no ' + what + ' within ' + DEADLINE + ' ms');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The first line equal to `text`, once the shell has written it.
function waitForLine(page, text) {
  return waitFor(JSON.stringify(text), async () => (await lines(page)).find((line) => line.trim() === text));
}

async function logIn(page, url) {
  await page.goto(url);
  for (const [field, value] of [['#host', config.host], ['#port', String(config.port)], ['#user', config.user],
                                ['#password', config.password]]) {
    await page.$eval(field, (input) => { input.value = ''; });
    await page.type(field, value);
  }
  await page.click('#connect');
}

async function main() {
  const browser = await puppeteer.launch({
    executablePath: config.chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  const seen = {};
  let page = null;
  try {
    page = await browser.newPage();
    await page.setViewport({ width: 1000, height: 640 });
    await logIn(page, config.page);
    await waitFor('prompt', async () => (await lines(page)).some((line) => line.includes('$')));

    // A command and its output.
    await page.keyboard.type('echo hi-$((6*7))\n');
    seen.command = await waitForLine(page, 'hi-42');

    // A smaller window: the terminal follows, and so does the shell's idea of its size.
    const before = await page.evaluate(() => [window.terminalPage.term.rows, window.terminalPage.term.cols]);
    await page.setViewport({ width: 700, height: 420 });
    const after = await waitFor('resize', async () => {
      const size = await page.evaluate(() => [window.terminalPage.term.rows, window.terminalPage.term.cols]);
      return size[0] !== before[0] || size[1] !== before[1] ? size : null;
    });
    await page.keyboard.type('stty size; echo sized-$((1+1))\n');
    await waitForLine(page, 'sized-2');
    const sizes = (await lines(page)).map((line) => line.trim()).filter((line) => /^\d+ \d+$/.test(line));
    seen.resize = { before, after, stty: sizes[sizes.length - 1].split(' ').map(Number) };

    // A line of Chinese characters, typed and echoed back whole.
    await page.keyboard.type('echo 中文-ok\n');
    seen.chinese = await waitForLine(page, '中文-ok');

    await page.screenshot({ path: config.screenshot });
    await page.close();  // the tab goes: its WebSocket, then the SSH session, end
    seen.closed = true;

    // The page from another origin, aimed straight at the service: refused.
    const other = await browser.newPage();
    await logIn(other, config.elsewhere);
    seen.elsewhere = await waitFor('close', () => other.evaluate(() => (window.terminalPage.phase === 'closed'
      ? { closeCode: window.terminalPage.closeCode, texts: window.terminalPage.texts } : null)));
  } catch (err) {
    // What the terminal showed, for the one reading the failure.
    if (page && !page.isClosed()) err.message += '\nterminal:\n' + (await lines(page)).join('\n').trimEnd();
    throw err;
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(seen) + '\n');
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack || err) + '\n');
  process.exit(1);
});
