// Runs before the body is parsed so the first paint already has the stored theme.
try {
  if (localStorage.getItem('kova_theme') === 'light') document.documentElement.classList.add('light-mode');
} catch (e) {
  // Storage blocked: the dark default stays until the session answer arrives.
}
