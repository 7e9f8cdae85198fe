// The page's icons: 24-unit outline drawings in the current text colour.
import type { JSX } from 'preact';

type P = { size?: number; color?: string; class?: string };

function Svg(props: P & { name: string; children: JSX.Element | JSX.Element[]; fill?: boolean }) {
  const s = props.size ?? 24;
  return (
    <svg
      class={props.class}
      data-icon={props.name}
      width={s}
      height={s}
      viewBox="0 0 24 24"
      fill={props.fill ? props.color ?? 'currentColor' : 'none'}
      stroke={props.fill ? 'none' : props.color ?? 'currentColor'}
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      {props.children}
    </svg>
  );
}

export const IconMonitor = (p: P) => (
  <Svg {...p} name="monitor">
    <rect x="3" y="4" width="18" height="12" rx="2" />
    <path d="M8 20h8M12 16v4" />
  </Svg>
);
export const IconMonitorOff = (p: P) => (
  <Svg {...p} name="monitor-off">
    <path d="M7 4h12a2 2 0 0 1 2 2v8M17 16H5a2 2 0 0 1-2-2V6" />
    <path d="M8 20h8M12 16v4M3 3l18 18" />
  </Svg>
);
export const IconCircle = (p: P) => (
  <Svg {...p} name="circle" fill>
    <circle cx="12" cy="12" r="7" />
  </Svg>
);
export const IconSquare = (p: P) => (
  <Svg {...p} name="square" fill>
    <rect x="6" y="6" width="12" height="12" rx="2" />
  </Svg>
);
export const IconX = (p: P) => (
  <Svg {...p} name="x">
    <path d="M6 6l12 12M18 6L6 18" />
  </Svg>
);
export const IconExternal = (p: P) => (
  <Svg {...p} name="external">
    <path d="M14 4h6v6M20 4l-9 9" />
    <path d="M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4" />
  </Svg>
);
export const IconGear = (p: P) => (
  <Svg {...p} name="gear">
    <circle cx="12" cy="12" r="3" />
    <path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z" />
  </Svg>
);
export const IconMinus = (p: P) => (
  <Svg {...p} name="minus">
    <path d="M5 12h14" />
  </Svg>
);
export const IconSpeech = (p: P) => (
  <Svg {...p} name="speech">
    <rect x="9" y="3" width="6" height="11" rx="3" />
    <path d="M5 11a7 7 0 0 0 14 0M12 18v3" />
  </Svg>
);
export const IconSave = (p: P) => (
  <Svg {...p} name="save">
    <path d="M5 3h11l3 3v13a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2z" />
    <path d="M8 3v5h7V3M8 21v-7h8v7" />
  </Svg>
);
export const IconUndo = (p: P) => (
  <Svg {...p} name="undo">
    <path d="M9 14L4 9l5-5" />
    <path d="M4 9h10a6 6 0 0 1 0 12h-3" />
  </Svg>
);
export const IconTrash = (p: P) => (
  <Svg {...p} name="trash">
    <path d="M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3" />
  </Svg>
);
export const IconTune = (p: P) => (
  <Svg {...p} name="tune">
    <path d="M4 6h10M18 6h2M4 12h4M12 12h8M4 18h12M20 18h0" />
    <circle cx="16" cy="6" r="2" />
    <circle cx="10" cy="12" r="2" />
    <circle cx="18" cy="18" r="2" />
  </Svg>
);
export const IconBack = (p: P) => (
  <Svg {...p} name="back">
    <path d="M19 12H5M11 18l-6-6 6-6" />
  </Svg>
);
export const IconPencil = (p: P) => (
  <Svg {...p} name="pencil">
    <path d="M16 3l5 5L8 21H3v-5z" />
  </Svg>
);
export const IconCheck = (p: P) => (
  <Svg {...p} name="check">
    <path d="M5 12l5 5L20 7" />
  </Svg>
);
