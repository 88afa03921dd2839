// The main flows in Debian's Firefox ESR, plain and confined like a snap package.
import { mainFlows } from "./flows.mjs";

for (const confined of [false, true]) mainFlows("firefox", { confined });
