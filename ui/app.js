// Start-up: show the running version, proof that the bridge answers.
(async () => {
  const shell = window.__ZARVEL__;
  if (!shell) return;
  try {
    document.getElementById('version').textContent = 'v' + (await shell.app.getVersion());
  } catch (error) {
    console.error(error);
  }
})();
