// The CommonMark specification's examples, as its package ships them.
declare module "commonmark-spec" {
  export interface SpecExample {
    markdown: string;
    html: string;
    section: string;
    number: number;
  }
  export const tests: SpecExample[];
  const spec: { tests: SpecExample[]; text: string };
  export default spec;
}
