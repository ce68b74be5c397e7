import { afterEach } from "vitest";
import { destroyTestEditors } from "./editor/testDocs";

afterEach(() => destroyTestEditors());
