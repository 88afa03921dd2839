// The main flows in Debian's chromium, confined like a snap package (the plain browser runs the
// other files' tests).
import { mainFlows } from "./flows.mjs";

mainFlows("chromium", { confined: true });
