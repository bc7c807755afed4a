-- Schedule tasks go with their camera attributes; tasks without attributes are dropped.
CREATE TABLE "vms_scheduletask_new" (
    "id" integer PRIMARY KEY AUTOINCREMENT,
    "camera_attrs_id" integer NOT NULL
        REFERENCES "vms_camera_user_attributes" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    "start_time" integer NOT NULL,
    "end_time" integer NOT NULL,
    "do_record_audio" bool NOT NULL,
    "record_type" smallint NOT NULL,
    "day_of_week" smallint NOT NULL,
    "before_threshold" integer NOT NULL,
    "after_threshold" integer NOT NULL,
    "stream_quality" smallint NOT NULL,
    "fps" integer NOT NULL
);
INSERT INTO "vms_scheduletask_new" ("id", "camera_attrs_id", "start_time", "end_time", "do_record_audio",
        "record_type", "day_of_week", "before_threshold", "after_threshold", "stream_quality", "fps")
    SELECT "id", "camera_attrs_id", "start_time", "end_time", "do_record_audio", "record_type", "day_of_week",
        "before_threshold", "after_threshold", "stream_quality", "fps"
    FROM "vms_scheduletask" WHERE "camera_attrs_id" IN (SELECT "id" FROM "vms_camera_user_attributes");
DROP TABLE "vms_scheduletask";
ALTER TABLE "vms_scheduletask_new" RENAME TO "vms_scheduletask";
