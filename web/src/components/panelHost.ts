// What a panel's host tells the controls inside it: its identity, its icon and where to report
// the panel's natural height.

import { createContext, type ReactNode } from "react";

export interface PanelHost {
  id: string;
  icon?: ReactNode;
  /** Present when the host wants the natural height reported; null means "no longer has one". */
  reportHeight?: (height: number | null) => void;
  /** The height (px) the host gives the panel's body below its head, when the host sets it. */
  bodyHeight?: number;
}

export const PanelHostContext = createContext<PanelHost | null>(null);
