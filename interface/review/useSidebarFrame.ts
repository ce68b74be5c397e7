import { useCallback, useState } from "react";
import { pageStorage } from "../ui/storage";
import type { SidebarFrameControl } from "./ReviewWorkspace";
import { SIDEBAR_KEY, clampSidebarWidth, readSidebarFrame, type SidebarFrame } from "./sidebarModel";

/** The sidebar's width and open state, read once and written back at every change. */
export function useSidebarFrame(): SidebarFrameControl {
  const [frame, setFrame] = useState<SidebarFrame>(() => {
    let raw: string | null = null;
    try {
      raw = pageStorage()?.getItem(SIDEBAR_KEY) ?? null;
    } catch {
      raw = null;
    }
    return readSidebarFrame(raw, window.innerWidth);
  });
  const change = useCallback((next: Partial<SidebarFrame>) => {
    setFrame((current) => {
      const merged = { ...current, ...next };
      try {
        pageStorage()?.setItem(SIDEBAR_KEY, JSON.stringify(merged));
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
