// The full-screen views shown before the application frame, one at a time.

export const SCREENS = ['screen-boot', 'screen-signin', 'screen-forgot', 'screen-reset-sent', 'screen-setpw'];

export function showScreen(id) {
  for (const el of document.querySelectorAll('.screen')) el.classList.remove('active');
  document.getElementById('app')?.classList.remove('visible');
  const el = document.getElementById(id);
  if (!el) return;
  // A captcha is shown only once a sign-in or reset is attempted.
  if (id === 'screen-signin' || id === 'screen-forgot') {
    for (const c of el.querySelectorAll('.captcha')) {
      c.replaceChildren();
      c.hidden = true;
    }
  }
  el.classList.add('active');
}

// Hides every screen and shows the application frame.
export function showApp() {
  for (const el of document.querySelectorAll('.screen')) el.classList.remove('active');
  document.getElementById('app')?.classList.add('visible');
}
