// Small line icons, drawn on a 16-pixel grid in the current text colour.

const PATHS = {
  undo: "M5 4 2 7l3 3M2.5 7H10a4 4 0 0 1 0 8H7",
  redo: "M11 4l3 3-3 3M13.5 7H6a4 4 0 0 0 0 8h3",
  bold: "M4.5 2.5h4.25a2.75 2.75 0 0 1 0 5.5H4.5zM4.5 8h5a3 3 0 0 1 0 6h-5z",
  italic: "M10 2.5H6.5M9.5 13.5H6M8.75 2.5l-1.5 11",
  strike: "M2.5 8h11M11 4.5C10.5 3.3 9.3 2.5 8 2.5 6.3 2.5 5 3.5 5 5c0 1 .6 1.8 1.7 2.3M5 11.5c.5 1.3 1.7 2 3 2 1.8 0 3-1 3-2.5 0-.6-.2-1.1-.6-1.5",
  code: "M5.5 4.5 2 8l3.5 3.5M10.5 4.5 14 8l-3.5 3.5",
  bulletList: "M6 4h8M6 8h8M6 12h8M2.5 4h.01M2.5 8h.01M2.5 12h.01",
  orderedList: "M6.5 4h7.5M6.5 8h7.5M6.5 12h7.5M2 3l1-.5V6M2 9.5a1 1 0 0 1 2 0c0 .8-2 1.5-2 2.5h2",
  blockquote: "M3 4.5h3.5v3.5H4.5c0 2 1 3 2 3M9.5 4.5H13v3.5h-2c0 2 1 3 2 3",
  codeBlock: "M2.5 2.5h11v11h-11zM6 6.5 4.5 8 6 9.5M10 6.5 11.5 8 10 9.5",
  rule: "M2 8h12",
  link: "M6.5 9.5 9.5 6.5M7 4.5l1-1a2.8 2.8 0 0 1 4 4l-1 1M9 11.5l-1 1a2.8 2.8 0 0 1-4-4l1-1",
  image: "M2.5 3.5h11v9h-11zM2.5 10.5l3-3 3 3 2-2 3 3M10.5 6.5h.01",
  edit: "M10.5 2.5l3 3-8 8h-3v-3z",
  discussion: "M2.5 3.5h11v7H7l-3 2.5v-2.5H2.5z",
  archive: "M2 3.5h12v3H2zM3 6.5v7h10v-7M6.5 9h3",
  trash: "M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.7 9h5.6l.7-9",
  tool: "M10 2.5a3.5 3.5 0 0 0-3.3 4.6L2.5 11.3l2.2 2.2 4.2-4.2A3.5 3.5 0 0 0 13.4 6l-2 2-2-2 2-2a3.4 3.4 0 0 0-1.4-1.5z",
  close: "M4 4l8 8M12 4l-8 8",
  panel: "M2.5 3h11v10h-11zM10 3v10",
  up: "M4 10l4-4 4 4",
  down: "M4 6l4 4 4-4",
  check: "M3 8.5l3 3 7-7",
  retry: "M13 8a5 5 0 1 1-1.5-3.5M13 2.5v3h-3",
  external: "M9 2.5h4.5V7M13.5 2.5 7 9M11.5 9.5v4h-9v-9h4",
  lock: "M3.5 7.5h9v6h-9zM5.5 7.5V5a2.5 2.5 0 0 1 5 0v2.5",
} as const;

export type IconName = keyof typeof PATHS;

export function Icon({ name, size = 16 }: { name: IconName; size?: number }) {
  return (
    <svg className="icon" width={size} height={size} viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      <path d={PATHS[name]} fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}
