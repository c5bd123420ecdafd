-- Years of records: a page of a search starts where the last one ended
-- (after a record, in this order), never by counting the records before
-- it. The key lists records newest first, one without a time as the
-- newest; the pages' queries name it in the same words, so that the
-- planner takes this index. Building it on a database of years takes a
-- while; stations spool their records meanwhile.
CREATE INDEX adapter_record_newest
  ON adapter_record ((coalesce(record_time(record), 'infinity'::timestamptz)) DESC, id);

-- So that the planner knows the new key at once, not only after the
-- server's next automatic analysis.
ANALYZE adapter_record;
