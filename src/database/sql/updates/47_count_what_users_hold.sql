-- What each user holds is counted again from the data by the code after this update: the
-- account now follows who holds an object, whoever wrote it last.
;
