// A button drawn as text that runs a command of the registry.

import type { ReactNode } from "react";
import { runCommand, type CommandContext } from "../lib/commands";
import { tipAttributes } from "../lib/tooltips";

export interface CommandLinkProps {
  command: string;
  ctx?: CommandContext;
  title?: string;
  className?: string;
  children: ReactNode;
}

export default function CommandLink({ command, ctx = {}, title, className = "", children }: CommandLinkProps) {
  return (
    <button
      type="button"
      className={`tw-command-link text-left hover:underline ${className}`}
      onClick={() => runCommand(command, ctx, { source: "ui" })}
      {...(title ? tipAttributes(title) : {})}
    >
      {children}
    </button>
  );
}
