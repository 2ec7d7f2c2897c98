// Formatting, insertion and copying commands of the editor.

export { formatCommands, markCommands } from "./commands";
