// The WebGL preview player comes with the page; nothing to draw yet.
