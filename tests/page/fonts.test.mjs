// The progress card with the fonts a player's machine may fall back to: the
// page's own list without the fonts that have Arial's metrics (Segoe UI,
// Liberation Sans, Arial), which leaves the generic fallback (DejaVu Sans
// here), and a wider font than any the list names. Every phase text stays on
// one line beside or above "No cierres el lanzador", shown whole or cut with
// an ellipsis, never overlapping it or leaving the card.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, webState, shot } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// Every text the count line can show: the checking message, the phase labels
// and the largest file counts.
const phaseTexts = [
  'Buscando actualizaciones…', 'Catálogo y archivos…', 'Descargando archivos…', 'Actualizando archivos…',
  'Archivos firmados…', 'Revisando catálogo…', 'Primera instalación', 'Archivos pendientes…',
  'Aplicando cambios…',
];
const counts = [[99999, 100000], [2147483647, 2147483647]];
const titles = [
  'Revisando el juego', 'Descarga de cambios', 'Aplicando cambios', 'Verificando archivos',
  'Preparando instalación', 'Revisando archivos', 'Descargando juego', 'Descarga final',
  'Finalizando instalación', 'Verificación final',
];
const longText = 'Buscando actualizaciones del juego, del lanzador y de todos sus archivos firmados…';

// The font stacks: the page's own, its list with the Arial-metric fonts taken out (whatever the machine
// falls back to), the generic fallback named, and a wider font. `used` is the font the count line must
// really be drawn with (so that a missing font cannot make the test pass with another one).
const fonts = [
  { name: 'page', stack: null },
  { name: 'fallback', stack: 'withoutArialMetrics', used: 'DejaVu Sans' },
  { name: 'dejavu', stack: '"DejaVu Sans"', used: 'DejaVu Sans' },
  { name: 'wide', stack: '"DejaVu Sans Mono"', used: 'DejaVu Sans Mono', wider: true },
];

async function useFont(p, font) {
  if (!font.stack) return;
  const stack = font.stack !== 'withoutArialMetrics' ? font.stack : await p.page.evaluate(() =>
    getComputedStyle(document.body).fontFamily.split(',').map((f) => f.trim())
      .filter((f) => !/segoe|liberation sans|arial/i.test(f)).join(','));
  await p.page.addStyleTag({ content: `body{font-family:${stack} !important}` });
}

// The families the browser drew an element's text with. The browser knows them once the text has been
// laid out with its fonts loaded: until then it answers with none, so a few frames are given for that.
async function usedFonts(p, selector) {
  const cdp = await p.context.newCDPSession(p.page);
  try {
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    let families = [];
    for (let tries = 0; tries < 20 && families.length === 0; ++tries) {
      await p.page.evaluate(() => document.fonts.ready.then(() =>
        new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))));
      const { root } = await cdp.send('DOM.getDocument');
      const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
      const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
      families = fonts.map((f) => f.familyName);
    }
    return families;
  } finally {
    await cdp.detach();
  }
}

// Where the count line, the warning, the bytes line and the title row sit, and how their texts fit.
function geometry(page) {
  return page.evaluate(() => {
    const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
    const lines = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    };
    const fit = (el) => {
      const s = getComputedStyle(el);
      return {
        box: box(el),
        lines: lines(el),
        cut: el.scrollWidth > el.clientWidth,
        ellipsis: s.textOverflow === 'ellipsis' && s.overflowX === 'hidden' && s.whiteSpace === 'nowrap',
        text: el.textContent,
      };
    };
    const card = document.getElementById('card');
    const cs = getComputedStyle(card);
    const c = card.getBoundingClientRect();
    return {
      inner: {
        left: c.left + parseFloat(cs.paddingLeft) + parseFloat(cs.borderLeftWidth),
        right: c.right - parseFloat(cs.paddingRight) - parseFloat(cs.borderRightWidth),
      },
      count: fit(document.getElementById('count')),
      keep: fit(document.querySelector('#card .keep')),
      bytes: box(document.getElementById('bytes')),
      title: fit(document.getElementById('title')),
      pct: box(document.getElementById('pct')),
    };
  });
}

const apart = (a, b) => a.right <= b.left + 0.5 || b.right <= a.left + 0.5 || a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5;
const inside = (a, inner) => a.left >= inner.left - 0.5 && a.right <= inner.right + 0.5;

// The checks every state must pass, whatever the font: `whole` also asks that the text is not cut.
function checkLayout(g, what, whole) {
  for (const [name, el] of [['count', g.count], ['keep', g.keep], ['title', g.title]]) {
    assert.equal(el.lines, 1, `${what}: the ${name} "${el.text}" takes ${el.lines} lines`);
    assert.ok(!el.cut || el.ellipsis, `${what}: the ${name} "${el.text}" is cut without an ellipsis`);
    assert.ok(inside(el.box, g.inner), `${what}: the ${name} leaves the card ${JSON.stringify(el.box)}`);
  }
  assert.ok(!g.keep.cut, `${what}: "No cierres el lanzador" is cut`);
  assert.ok(apart(g.count.box, g.keep.box), `${what}: the phase text overlaps the warning`);
  assert.ok(apart(g.count.box, g.bytes) && apart(g.keep.box, g.bytes), `${what}: the bytes line overlaps the phase line`);
  assert.ok(apart(g.title.box, g.pct), `${what}: the title overlaps the percentage`);
  if (whole) {
    assert.ok(!g.count.cut, `${what}: "${g.count.text}" is cut`);
  }
}

for (const font of fonts) {
  test(`progress card with the ${font.name} font: phase texts on one line, warning whole and apart`, async () => {
    const p = await openPage(browser);
    try {
      await useFont(p, font);
      const state = (over) => webState({ state: 'updating', view: 'progress', ...over });
      await p.deliver(state({ percent: -1, phaseLabel: phaseTexts[0] }));
      if (font.used) assert.deepEqual(await usedFonts(p, '#count'), [font.used]);

      for (const label of phaseTexts) {
        await p.deliver(state({ percent: -1, phaseLabel: label }));
        checkLayout(await geometry(p.page), `${font.name}, "${label}"`, !font.wider);
      }
      for (const [files, fileTotal] of counts) {
        await p.deliver(state({ percent: 99, files, fileTotal, bytes: 98765432109, totalBytes: 98765432109 }));
        checkLayout(await geometry(p.page), `${font.name}, ${files} de ${fileTotal}`, !font.wider);
      }
      for (const title of titles) {
        await p.deliver(state({ title, percent: 100, files: 10, fileTotal: 10 }));
        checkLayout(await geometry(p.page), `${font.name}, title "${title}"`, false);
      }
      // A text longer than the card is wide ends in an ellipsis on its one line.
      await p.deliver(state({ percent: -1, phaseLabel: longText }));
      const g = await geometry(p.page);
      checkLayout(g, `${font.name}, a long text`, false);
      assert.ok(g.count.cut && g.count.ellipsis, `${font.name}: the long text is not cut with an ellipsis`);

      // Pictures of the start and of a download at the window sizes the page is shown at.
      for (const viewport of [{ width: 1100, height: 640 }, { width: 800, height: 480 }]) {
        await p.page.setViewportSize(viewport);
        await p.deliver(state({ percent: -1, phaseLabel: phaseTexts[0] }));
        await p.page.evaluate(() => document.getAnimations().forEach((a) => { a.pause(); a.currentTime = 700; }));
        await shot(p.page, `fonts-${font.name}-checking-${viewport.width}`);
        await p.deliver(state({ phase: 'download', title: 'Descarga de cambios', percent: 49, files: 126, fileTotal: 480,
          bytes: 734000000, totalBytes: 1480000000 }));
        await shot(p.page, `fonts-${font.name}-download-${viewport.width}`);
      }
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });
}
