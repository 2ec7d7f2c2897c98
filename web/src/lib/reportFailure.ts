// The one way a failed action of the interface is reported to the user.

import { report } from "./native";
import { UnsavedChangesError } from "../documents/documentStore";

/** Reports a failure unless it is the refusal to leave unsaved edits, which showed its own notice. */
export function reportFailure(e: unknown, label: string): void {
  if (e instanceof UnsavedChangesError) return;
  report(e, undefined, label);
}
