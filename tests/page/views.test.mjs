// Rendering: every view's card, the main button, the version line, the
// health chip, the message line and the progress texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, views, webState, shot, text, visible } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

async function mainButton(page) {
  return page.evaluate(() => {
    const b = document.getElementById('main');
    const icon = b.querySelector('svg');
    return {
      label: b.textContent,
      enabled: !b.disabled,
      open: b.classList.contains('open'),
      icon: !icon ? '' : icon.classList.contains('spin') ? 'spin' : icon.classList.contains('fill') ? 'play' : 'retry',
      background: getComputedStyle(b).backgroundImage + ' ' + getComputedStyle(b).backgroundColor,
    };
  });
}

const viewChecks = {
  first: async (page) => {
    assert.equal(await text(page, '#card h2'), 'Inicia sesión');
    assert.equal(await text(page, '#card .sub'), 'Usa la cuenta que te dio el administrador.');
    const fields = await page.evaluate(() => {
      const u = document.getElementById('user');
      const p = document.getElementById('pass');
      return {
        user: [u.type, u.placeholder, u.maxLength, u.autocomplete, u.spellcheck],
        pass: [p.type, p.placeholder, p.maxLength],
        focused: document.activeElement && document.activeElement.id,
        remember: document.querySelector('label.check').textContent,
        eye: document.getElementById('eye').getAttribute('aria-label'),
      };
    });
    assert.deepEqual(fields.user, ['text', 'Usuario', 64, 'off', false]);
    assert.deepEqual(fields.pass, ['password', 'Contraseña', 256]);
    assert.equal(fields.focused, 'user');
    assert.equal(fields.remember, 'Recordar mis datos en esta PC');
    assert.equal(fields.eye, 'Mostrar contraseña');
    assert.deepEqual(await mainButton(page).then((b) => [b.label, b.enabled, b.icon]), ['JUGAR', true, 'play']);
  },
  saved: async (page) => {
    assert.equal(await text(page, '#card h2'), 'Listo para jugar');
    assert.equal(await text(page, '#initials'), 'MA');
    assert.equal(await text(page, '#account'), 'marina');
    assert.equal(await text(page, '#card .note'), 'Datos recordados en esta PC');
    assert.equal(await text(page, '#change'), 'Cambiar cuenta');
    assert.equal(await text(page, '#forget'), 'Olvidar datos');
    assert.equal(await text(page, '#card .hint'), 'El juego solo se abre cuando pulsas Jugar.');
    assert.equal(await text(page, '#msg'), '', 'a plain message is not shown on the saved card');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'main');
    assert.deepEqual(await mainButton(page).then((b) => [b.label, b.enabled, b.icon]), ['JUGAR', true, 'play']);
  },
  progress: async (page) => {
    assert.equal(await text(page, '#title'), 'Descarga de cambios');
    assert.equal(await text(page, '#pct'), '49 %');
    assert.equal(await page.getAttribute('#bar-p', 'aria-label'), 'Progreso');
    assert.equal(await page.getAttribute('#bar-p', 'aria-valuenow'), '49');
    assert.equal(await text(page, '#count'), '126 de 480 archivos');
    assert.equal(await text(page, '#card .keep'), 'No cierres el lanzador');
    assert.equal(await text(page, '#bytes'), '734 MB de 1480 MB');
    assert.deepEqual(await mainButton(page).then((b) => [b.label, b.enabled, b.icon]), ['DESCARGANDO', false, 'spin']);
  },
  error: async (page) => {
    assert.equal(await text(page, '#title'), 'No se pudo conectar');
    assert.equal(await text(page, '#msg'), 'No se pudo conectar de forma segura. Reintenta en unos momentos.');
    assert.ok(await visible(page, '#card .big.err svg'));
    assert.deepEqual(await mainButton(page).then((b) => [b.label, b.enabled, b.icon]), ['REINTENTAR', true, 'retry']);
  },
  open: async (page) => {
    assert.equal(await text(page, '#card h2'), 'Vuro está abierto');
    assert.equal(await text(page, '#msg'), 'Juego iniciado.');
    assert.equal(await text(page, '#card .open-note'), 'El lanzador volverá a mostrarse al cerrar el juego.');
    const b = await mainButton(page);
    assert.deepEqual([b.label, b.enabled, b.icon, b.open], ['EN JUEGO', false, '', true]);
  },
  busy: async (page) => {
    assert.equal(await text(page, '#title'), 'Entrando');
    assert.equal(await text(page, '#msg'), 'Comprobando acceso…');
    assert.deepEqual(await mainButton(page).then((b) => [b.label, b.enabled, b.icon]), ['ENTRANDO', false, 'spin']);
  },
};

for (const [name, check] of Object.entries(viewChecks)) {
  test(`renders the ${name} view`, async () => {
    const p = await openPage(browser);
    try {
      await p.deliver(views[name]);
      assert.equal(await p.page.getAttribute('#card', 'data-view'), name);
      assert.equal(await p.page.getAttribute('#card', 'aria-live'), 'polite');
      await check(p.page);
      await p.page.waitForFunction(() => window.__posted.some((m) => m.type === 'painted'));
      await shot(p.page, `view-${name}`);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });
}

test('the card is replaced only when the view changes', async () => {
  const p = await openPage(browser);
  try {
    await p.deliver(views.first);
    await p.page.fill('#user', 'marina');
    // The same view again (a new message): the typed name stays.
    await p.deliver({ ...views.first, tone: 1, message: 'No se pudo entrar con esos datos.' });
    assert.equal(await p.page.inputValue('#user'), 'marina');
    assert.equal(await text(p.page, '#msg'), 'No se pudo entrar con esos datos.');
    await p.deliver(views.busy);
    await p.deliver(views.first);
    assert.equal(await p.page.inputValue('#user'), '');
  } finally {
    await p.close();
  }
});

test('the main button: enabled by "submit", grey while disabled, green while open', async () => {
  const p = await openPage(browser);
  try {
    const cases = [
      [{ ...views.first }, ['JUGAR', true, 'play', false]],
      [{ ...views.first, submit: false }, ['JUGAR', false, '', false]],
      [{ ...views.saved, submit: false }, ['JUGAR', false, '', false]],
      [{ ...views.error }, ['REINTENTAR', true, 'retry', false]],
      [{ ...views.error, submit: false, button: 'NO DISPONIBLE' }, ['NO DISPONIBLE', false, '', false]],
      [{ ...views.progress }, ['DESCARGANDO', false, 'spin', false]],
      [{ ...views.busy }, ['ENTRANDO', false, 'spin', false]],
      [{ ...views.open }, ['EN JUEGO', false, '', true]],
      [{ ...views.busy, title: 'Cerrando', message: '', button: 'CERRANDO' }, ['CERRANDO', false, 'spin', false]],
    ];
    const backgrounds = {};
    for (const [state, want] of cases) {
      await p.deliver(state);
      const b = await mainButton(p.page);
      assert.deepEqual([b.label, b.enabled, b.icon, b.open], want, JSON.stringify(state.view));
      backgrounds[(b.open ? 'open' : b.enabled ? 'on' : 'off')] = b.background;
    }
    assert.equal(new Set(Object.values(backgrounds)).size, 3, 'enabled, disabled and open look different');
    assert.ok(/rgb\(3\d, 2\d\d, 1\d\d\)|rgb\(39, 201, 127\)/.test(backgrounds.open), backgrounds.open);
  } finally {
    await p.close();
  }
});

test('the version line', async () => {
  const p = await openPage(browser);
  try {
    await p.deliver({ ...views.saved, sequence: 42, launcher: 15 });
    assert.equal(await text(p.page, '#version'), 'Juego seq 42 · Lanzador v15');
    await p.deliver({ ...views.saved, sequence: 0, launcher: 2147483647 });
    assert.equal(await text(p.page, '#version'), 'Juego sin versión verificada · Lanzador v2147483647');
  } finally {
    await p.close();
  }
});

test('the health chip', async () => {
  const p = await openPage(browser);
  try {
    assert.equal(await text(p.page, '#health-text'), 'Consultando servidor…');
    const cases = [['online', 'Servidor en línea', 'on'], ['offline', 'Servidor sin conexión', 'off'], ['', 'Consultando servidor…', '']];
    for (const [health, want, cls] of cases) {
      await p.deliver({ ...views.saved, health });
      assert.equal(await text(p.page, '#health-text'), want);
      assert.equal(await p.page.getAttribute('#health', 'class'), ('chip health ' + cls).trim());
    }
  } finally {
    await p.close();
  }
});

test('the brand: the logo, the edition chip and the title bar buttons', async () => {
  const p = await openPage(browser);
  try {
    assert.equal(await p.page.getAttribute('.brand img', 'alt'), 'Vuro');
    assert.ok(await p.page.evaluate(() => document.querySelector('.brand img').naturalWidth > 0));
    assert.ok(await p.page.evaluate(() => document.querySelector('.hero').naturalWidth > 0));
    assert.equal(await text(p.page, '.chip.ed'), 'ORVEL');
    assert.deepEqual(await p.page.evaluate(() => Array.from(document.querySelectorAll('#bar button')).map((b) =>
      b.getAttribute('aria-label') || b.textContent)), ['Sitio web', 'Minimizar', 'Cerrar']);
    assert.equal(await p.page.evaluate(() => document.getElementById('bar').getBoundingClientRect().height), 44);
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(5, 7, 28)');
  } finally {
    await p.close();
  }
});

test('the saved card: tone 0 hides the message, tone 1 shows it in the error colour', async () => {
  const p = await openPage(browser);
  try {
    await p.deliver({ ...views.saved, tone: 0, message: 'Listo para jugar' });
    assert.equal(await text(p.page, '#msg'), '');
    assert.equal(await visible(p.page, '#msg'), false);
    const failed = 'No se pudieron borrar los datos guardados. Vuelve a intentarlo.';
    await p.deliver({ ...views.saved, tone: 1, message: failed });
    assert.equal(await text(p.page, '#msg'), failed);
    assert.ok(await visible(p.page, '#msg'));
    const colour = await p.page.evaluate(() => getComputedStyle(document.getElementById('msg')).color);
    assert.equal(colour, 'rgb(255, 143, 156)');
    await shot(p.page, 'view-saved-tone1');
    await p.deliver({ ...views.saved, tone: 2, message: 'Archivos verificados.' });
    assert.equal(await text(p.page, '#msg'), 'Archivos verificados.');
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.getElementById('msg')).color), 'rgb(82, 232, 166)');
  } finally {
    await p.close();
  }
});

test('the saved card: account name and initials', async () => {
  const p = await openPage(browser);
  try {
    const cases = [
      ['Cuenta: marina', 'marina', 'MA'],
      ['Cuenta: ñandú', 'ñandú', 'ÑA'],
      ['Cuenta: x', 'x', 'X'],
      ['Cuenta guardada', 'Cuenta guardada', 'CU'],
      ['', '', 'QX'],
      ['Cuenta: ', '', 'QX'],
      ['Cuenta: <b>&amp;</b>', '<b>&amp;</b>', '<B'],
    ];
    for (const [account, name, initials] of cases) {
      await p.deliver({ ...views.saved, account });
      assert.equal(await text(p.page, '#account'), name, account);
      assert.equal(await text(p.page, '#initials'), initials, account);
    }
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#account b').length), 0);
  } finally {
    await p.close();
  }
});

test('progress: indeterminate bar, percentage, counts and megabytes', async () => {
  const p = await openPage(browser);
  try {
    const state = (over) => webState({ state: 'updating', view: 'progress', ...over });
    const read = () => p.page.evaluate(() => ({
      ind: document.getElementById('bar-p').classList.contains('ind'),
      now: document.getElementById('bar-p').getAttribute('aria-valuenow'),
      width: document.getElementById('fill').style.width,
      pct: document.getElementById('pct').textContent,
      count: document.getElementById('count').textContent,
      bytes: document.getElementById('bytes').textContent,
    }));

    await p.deliver(state({ percent: -1, phaseLabel: 'Buscando actualizaciones…' }));
    assert.deepEqual(await read(), { ind: true, now: null, width: '', pct: '', count: 'Buscando actualizaciones…', bytes: '' });
    // The phase texts sit on one line beside "No cierres el lanzador".
    const lines = () => p.page.evaluate(() => {
      const range = document.createRange();
      range.selectNodeContents(document.getElementById('count'));
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    });
    assert.equal(await lines(), 1);
    // The sweep stopped halfway, so the picture shows the moving segment inside the track.
    await p.page.evaluate(() => document.getAnimations().forEach((a) => { a.pause(); a.currentTime = 700; }));
    await shot(p.page, 'view-progress-indeterminate');

    await p.deliver(state({ percent: 99, files: 3, fileTotal: 4 }));
    assert.deepEqual(await read(), { ind: false, now: '99', width: '99%', pct: '99 %', count: '3 de 4 archivos', bytes: '' });

    await p.deliver(state({ phase: 'download', percent: 50, bytes: 1250000, totalBytes: 2500000, phaseLabel: 'Descargando archivos…' }));
    const r = await read();
    assert.equal(r.bytes, '1,3 MB de 2,5 MB');
    assert.equal(r.count, 'Descargando archivos…');
    assert.equal(await lines(), 1);

    const megabytes = [
      [0, 1000000, '0 MB de 1 MB'],
      [49999, 1000000, '0 MB de 1 MB'],
      [50000, 1000000, '0,1 MB de 1 MB'],
      [999999, 1000000, '1 MB de 1 MB'],
      [12345678901, 98765432109, '12.345,7 MB de 98.765,4 MB'],
      [1234000000, 2000000000, '1234 MB de 2000 MB'],
    ];
    for (const [bytes, totalBytes, want] of megabytes) {
      await p.deliver(state({ percent: 1, bytes, totalBytes }));
      assert.equal((await read()).bytes, want, `${bytes} of ${totalBytes}`);
    }
    await p.deliver(state({ percent: 0 }));
    assert.equal((await read()).pct, '0 %');
    await p.deliver(state({ percent: 100, files: 10, fileTotal: 10 }));
    assert.equal((await read()).pct, '100 %');
  } finally {
    await p.close();
  }
});

test('unknown views render as busy, and malformed messages are ignored', async () => {
  const p = await openPage(browser);
  try {
    await p.deliver({ ...views.busy, view: 'nonsense', title: 'Espera' });
    assert.equal(await p.page.getAttribute('#card', 'data-view'), 'busy');
    assert.equal(await text(p.page, '#title'), 'Espera');
    await p.page.evaluate(() => { window.__deliver(null); window.__deliver('texto'); window.__deliver(7); });
    assert.equal(await text(p.page, '#title'), 'Espera');
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});
