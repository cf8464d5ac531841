// What the user sees of the update banner and the toast, read from the page.

// The banner's parts: shown or not, its message (bold part, whole text, the
// small notes line), the progress track and fill, and which buttons show.
export function readBanner(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).classList.contains('hidden');
    const msg = $('upd-msg');
    return {
      shown: shown('update-bar'),
      bold: msg.querySelector('strong')?.textContent ?? null,
      text: msg.textContent,
      small: msg.querySelector('small')?.textContent ?? null,
      track: shown('upd-track'),
      fill: $('upd-fill').style.width,
      go: shown('upd-go') ? $('upd-go').textContent : null,
      site: shown('upd-site'),
      later: shown('upd-later'),
    };
  });
}

// The toast's text while it shows, else null.
export function readToast(page) {
  return page.evaluate(() => {
    const t = document.getElementById('toast');
    return t.classList.contains('hidden') ? null : t.textContent;
  });
}
