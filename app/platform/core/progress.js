// The thin progress bar at the top of the window and the click ripple. Both are decoration:
// they never delay or block the handler of the click.

let stepTimer = null;
let hideTimer = null;

function reducedMotion() {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function bar() {
  return document.getElementById('kova-progress');
}

export function kovaProgStart() {
  const el = bar();
  if (!el) return;
  clearTimeout(stepTimer);
  clearTimeout(hideTimer);
  el.classList.add('show');
  el.style.width = '40%';
  stepTimer = setTimeout(() => {
    el.style.width = '78%';
  }, 200);
}

export function kovaProgDone() {
  const el = bar();
  if (!el) return;
  clearTimeout(stepTimer);
  el.style.width = '100%';
  clearTimeout(hideTimer);
  hideTimer = setTimeout(() => {
    el.classList.remove('show');
    el.style.width = '0';
  }, 280);
}

function ripple(x, y) {
  const dot = document.createElement('span');
  dot.className = 'kova-ripple';
  dot.style.left = x + 'px';
  dot.style.top = y + 'px';
  document.body.appendChild(dot);
  setTimeout(() => dot.remove(), 520);
}

let installed = false;
export function progressInit() {
  if (installed) return;
  installed = true;
  document.addEventListener(
    'click',
    (e) => {
      const target = e.target instanceof Element ? e.target : null;
      if (!target) return;
      const hit = target.closest('.nav-item, button, .btn');
      if (!hit) return;
      if (!reducedMotion() && e.clientX + e.clientY > 0) ripple(e.clientX, e.clientY);
      if (hit.matches('.nav-item, .btn')) {
        kovaProgStart();
        // Done once the click's own handlers have run.
        setTimeout(kovaProgDone, 0);
      }
    },
    true,
  );
}
