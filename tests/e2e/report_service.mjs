// The crash-report ingestion service for window tests: the TLS fake, reached
// through the deployment's test route, taking every envelope it is sent.
import { startFakeService, testCertificates } from "../harness/fake_service.mjs";

const HOST = "o42.ingest.sentry.io";
const TARGET = "/api/42/envelope/";

/** Starts the service; `deployment` goes into the deployment file's extras, `dsn` into SENTRY_DSN, `envelopes()` lists the bodies received. */
export async function startReportService() {
  const certs = testCertificates(HOST);
  const service = await startFakeService({ tls: certs });
  await service.script("POST", TARGET, { status: 200, times: 0 });
  return {
    deployment: {
      crash_report_ingest: { label: "ingest", regions: [], domain: "sentry.io" },
      test_connect_to: [`${HOST}:443:127.0.0.1:${new URL(service.url).port}`],
      test_ca_file: certs.ca,
    },
    dsn: `https://publickey@${HOST}/42`,
    envelopes: async () => (await service.log()).filter((r) => r.method === "POST" && r.target === TARGET).map((r) => r.body),
    close: () => service.close(),
  };
}
