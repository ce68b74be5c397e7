import { afterEach } from "vitest";
import { destroyTestEditors } from "./review/testDocs";

afterEach(() => destroyTestEditors());
