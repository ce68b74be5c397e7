// The Word and PowerPoint formats: packages, imports, exports and documents as
// template sources. The document session reaches them only through this module.

export { contentHash } from "../contentHash";
export { ImportWarnings, type ImportWarning } from "./importWarnings";
export {
  DECLARED_TOO_LARGE, EXPANDED_TOO_LARGE, IMPORT_CANCELLED, PACKAGE_TOO_LARGE, base64ToBytes, bytesToBase64, readOfficePackage,
  readOfficePackageSync, writeOfficePackage, type OfficePackage,
} from "./officePackage";
export type { OfficeSource, SlideSource, WordSource } from "./officeSource";
export { exportPowerPoint, type SlideExport } from "./slideExport";
export { importPowerPoint, type SlideImport, type SlideImportOptions } from "./slideImport";
export { paragraphFingerprint } from "./slideShapes";
export { ALREADY_TEMPLATE, UNSUPPORTED_SOURCE, checkTemplateSourcePath, readTemplateSource, type TemplateSource } from "./templateSources";
export { pageRasteriser, renderDiagramsForWord, type DiagramRasteriser, type RenderedDiagrams } from "./wordDiagrams";
export { NO_EXPORT_DOCUMENT_PART, exportWord, type WordExport } from "./wordExport";
export { NO_BODY, NO_DOCUMENT_PART, importWord, scanWord, type WordImport, type WordImportOptions, type WordScan } from "./wordImport";
export type { ParagraphProps, RunProps, WordStyle } from "./wordStyles";
export { useXmlPlatform, type XmlPlatform } from "./xml";
