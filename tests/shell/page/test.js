// Runs the test's script (an async function body with `z`, the shell object)
// and hands its outcome back through the test command table.
(async () => {
  const z = window.__ZARVEL__;
  const AsyncFunction = Object.getPrototypeOf(async () => {}).constructor;
  let outcome;
  try {
    const body = await z.invoke('test_script');
    outcome = { result: (await new AsyncFunction('z', body)(z)) ?? null };
  } catch (error) {
    outcome = { error: String(error) };
  }
  await z.invoke('test_done', outcome);
})();
