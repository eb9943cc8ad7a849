// A small inline-SVG icon set, drawn from icon names: <i data-icon="play">.
const paths: Record<string, string> = {
  play: '<path d="M8 5v14l11-7z"/>',
  hammer: '<path d="M14 4l6 6-3 3-2-2-8 8-3-3 8-8-2-2z"/>',
  package: '<path d="M12 2l9 5v10l-9 5-9-5V7z M3 7l9 5 9-5 M12 12v10"/>',
  settings: '<circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1"/>',
  info: '<circle cx="12" cy="12" r="10"/><path d="M12 11v6M12 7h.01"/>',
  download: '<path d="M12 3v12M6 11l6 6 6-6M4 21h16"/>',
  restart: '<path d="M4 12a8 8 0 1 0 3-6.2M4 4v5h5"/>',
  alert: '<path d="M12 2l10 18H2z M12 9v5M12 17h.01"/>',
  check: '<path d="M4 12l5 5L20 6"/>',
  folder: '<path d="M3 6h6l2 2h10v11H3z"/>',
  monitor: '<path d="M3 4h18v12H3z M8 20h8M12 16v4"/>',
  languages: '<path d="M4 5h9M8.5 3v2M6 5c1 4 4 7 7 8M11 5c-1 4-4 7-7 8 M13 21l4-9 4 9M14.5 18h5"/>',
  gauge: '<path d="M4 18a8 8 0 1 1 16 0 M12 14l4-5"/>',
  "volume-2": '<path d="M4 9h4l5-4v14l-5-4H4z M16 9a4 4 0 0 1 0 6M19 6a8 8 0 0 1 0 12"/>',
  wrench: '<path d="M14 6a4 4 0 0 0 5 5l-9 9-3-3 9-9a4 4 0 0 1-2-2z"/>',
};

export function drawIcons(root: ParentNode = document): void {
  for (const el of root.querySelectorAll<HTMLElement>("[data-icon]")) {
    const name = el.dataset.icon ?? "";
    if (el.dataset.drawn === name) continue;
    el.innerHTML = `<svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${paths[name] ?? ""}</svg>`;
    el.dataset.drawn = name;
  }
}
