-- What each user holds is counted again from the data by the code after update 48: the
-- account now follows who holds an object, whoever wrote it last.
;
