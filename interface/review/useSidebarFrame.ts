import { useCallback, useState } from "react";
import type { SidebarFrameControl } from "./ReviewWorkspace";
import { SIDEBAR_KEY, clampSidebarWidth, readSidebarFrame, type SidebarFrame } from "./sidebarModel";

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** The sidebar's width and open state, read once and written back at every change. */
export function useSidebarFrame(): SidebarFrameControl {
  const [frame, setFrame] = useState<SidebarFrame>(() => {
    let raw: string | null = null;
    try {
      raw = storage()?.getItem(SIDEBAR_KEY) ?? null;
    } catch {
      raw = null;
    }
    return readSidebarFrame(raw, window.innerWidth);
  });
  const change = useCallback((next: Partial<SidebarFrame>) => {
    setFrame((current) => {
      const merged = { ...current, ...next };
      try {
        storage()?.setItem(SIDEBAR_KEY, JSON.stringify(merged));
      } catch {
        // The frame still changes for this session.
      }
      return merged;
    });
  }, []);
  return {
    width: frame.width,
    open: frame.open,
    setWidth: (width) => change({ width: clampSidebarWidth(width) }),
    setOpen: (open) => change({ open }),
  };
}
