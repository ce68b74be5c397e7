import { DOMParser as PmDOMParser } from "@tiptap/pm/model";

// The model's reader of HTML asks every tag rule of the schema, in order, whether
// its selector matches an element: a call into the DOM for each rule before the
// one that takes it, which for a cell of an HTML table is most of them. A rule
// whose selector is one element name (with attributes, classes or an id) can
// only match elements of that name, so an element is asked only of the rules
// that may match it: those of its name and those of any other form, in their
// order, each as the model asks it.

interface TagRule {
  tag: string;
  namespace?: string | null;
  context?: string;
  getAttrs?: (dom: HTMLElement) => Record<string, unknown> | false | null | undefined;
  attrs?: Record<string, unknown>;
}

interface ReadingContext {
  matchesContext(context: string): boolean;
}

interface RuleMatcher {
  tags: TagRule[];
  matchTag(dom: HTMLElement, context: ReadingContext, after?: TagRule): TagRule | undefined;
}

// An element name, then only attributes, classes and ids: no list, no combinator, no escape, no pseudo-class.
const ONE_NAME = /^([A-Za-z][A-Za-z0-9-]*)(?:\[[^\][\\,"']*\]|\[[^\][\\,"']*=\s*(?:"[^"\\]*"|'[^'\\]*')\s*\]|\.[A-Za-z_-][A-Za-z0-9_-]*|#[A-Za-z_-][A-Za-z0-9_-]*)*$/;

/** The name of the elements a selector can match when it names one, in lower case; undefined for any other selector. */
export function selectorElementName(selector: string): string | undefined {
  return ONE_NAME.exec(selector)?.[1]!.toLowerCase();
}

/**
 * A parser of the same schema and rules, each element asked only of the tag
 * rules that may match it: it reads what the one given reads. A parser of its
 * own, as the one given may be the schema's shared one.
 */
export function matchingByName(given: PmDOMParser): PmDOMParser {
  const parser = new PmDOMParser(given.schema, given.rules);
  const own = parser as unknown as RuleMatcher;
  const tags = own.tags;
  const names = tags.map((rule) => selectorElementName(rule.tag));
  // For each element name, the indexes of the rules that may match it, in order.
  const byName = new Map<string, number[]>();
  const candidates = (name: string) => {
    let list = byName.get(name);
    if (list === undefined) {
      list = [];
      for (let i = 0; i < tags.length; i++) if (names[i] === undefined || names[i] === name) list.push(i);
      byName.set(name, list);
    }
    return list;
  };
  // The model's own test of one rule, as its `matchTag` makes it. A selector
  // that is an element's local name as it stands matches it in any document
  // and namespace, which the name already told: it is not asked again.
  own.matchTag = (dom, context, after) => {
    const from = after ? tags.indexOf(after) + 1 : 0;
    const localName = dom.localName;
    for (const i of candidates(String(localName ?? dom.nodeName).toLowerCase())) {
      if (i < from) continue;
      const rule = tags[i]!;
      if ((rule.tag === localName || dom.matches(rule.tag)) && (rule.namespace === undefined || dom.namespaceURI == rule.namespace) && (!rule.context || context.matchesContext(rule.context))) {
        if (rule.getAttrs) {
          const result = rule.getAttrs(dom);
          if (result === false) continue;
          rule.attrs = result || undefined;
        }
        return rule;
      }
    }
    return undefined;
  };
  return parser;
}
