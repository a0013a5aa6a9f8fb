// node bench/duckdb_stats.mjs FOLDER THREADS: the DuckDB anchor of the season statistics job.
// Count, minimum, median and maximum of the values of every CSV file of FOLDER (one night each:
// five header lines, then "stamp;value" lines), with DuckDB's own CSV reader on THREADS threads.
// Prints the number of files and of measures. The package is looked up from KYRANE_DUCKDB_DIR
// (where bench/run installs it), else from here.
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const require = createRequire(import.meta.url);
const where = process.env.KYRANE_DUCKDB_DIR ? [process.env.KYRANE_DUCKDB_DIR] : undefined;
const { DuckDBInstance } = await import(
  pathToFileURL(require.resolve('@duckdb/node-api', { paths: where })).href);

const [folder, threads] = process.argv.slice(2);
const instance = await DuckDBInstance.create(':memory:', { threads: String(threads || 2) });
const connection = await instance.connect();
const glob = `${folder.replaceAll("'", "''")}/*.csv`;
const reader = await connection.runAndReadAll(`
  SELECT count(*) AS files, sum(n) AS measures FROM (
    SELECT filename, count(*) AS n, min(value), median(value), max(value)
    FROM read_csv('${glob}', delim = ';', header = false, skip = 5, filename = true,
                  columns = {'stamp': 'BIGINT', 'value': 'BIGINT'})
    GROUP BY filename)`);
const [row] = reader.getRowObjects();
console.log(`files=${row.files} measures=${row.measures}`);
