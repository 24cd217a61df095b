# Writes sample_payload_golden.json: the preview payload of no instrument, made from the
# tables of the sample pupil written out here by hand (not from the C++ code).
#   /usr/bin/python3 tests/sheetlayout/sample_golden.py > tests/sheetlayout/sample_payload_golden.json
import json

PUPIL = {
    "lrn": "136900010001", "lastName": "Dela Cruz", "firstName": "Juana", "middleName": "Sample",
    "sex": "Female", "birthdate": "2021-04-15", "address": "Purok 3, Barangay Mabini", "handedness": "right",
    "father": {"name": "Juan Dela Cruz", "occupation": "Magsasaka", "education": "High School Graduate"},
    "mother": {"name": "Maria S. Dela Cruz", "occupation": "Tindera", "education": "College Graduate"},
}
ROWS = {
    "bosy": (0.58, "2026-06-20", "5 yrs 2 mos", 92, "Average Overall Development"),
    "eosy": (0.91, "2027-03-20", "5 yrs 11 mos", 121, "Suggest Slightly Advanced Development"),
}
DOMAINS = [
    {"key": "gm", "name": "Gross-Motor", "label": "GROSS MOTOR DOMAIN", "color": "#8DC63F",
     "items": ["Sample item %d" % i for i in range(1, 14)]},
    {"key": "fm", "name": "Fine Motor", "label": "FINE MOTOR DOMAIN", "color": "#29ABE2",
     "items": ["Sample item %d" % i for i in range(1, 12)]},
]
# raw / scaled per domain, as the table of results lists them.
RESULTS = {"bosy": [(8, 10), (6, 11)], "eosy": [(12, 14), (10, 15)]}

pupil = dict(PUPIL, periods={}, summaries={})
for pi, key in enumerate(["bosy", "eosy"]):
    f, date, age, standard, interp = ROWS[key]
    items, scores = {}, {}
    for d, (raw, scaled) in zip(DOMAINS, RESULTS[key]):
        n = len(d["items"])
        assert raw == round(n * f) and scaled == min(19, max(1, round(4 + 12 * f) + DOMAINS.index(d) % 3 - 1))
        items[d["key"]] = [i < raw for i in range(n)]
        scores[d["key"]] = {"raw": raw, "scaled": scaled}
    pupil["periods"][key] = {"dateAssessed": date, "items": items}
    pupil["summaries"][key] = {
        "ok": True, "dateAssessed": date, "ageLabel": age, "domains": scores,
        "sumScaled": sum(s for _, s in RESULTS[key]), "standard": standard, "standardText": str(standard),
        "interpretation": {"label": interp},
        "notes": ["This is a sample pupil. Nothing here is a real record."] if pi == 0 else [],
    }

payload = {
    "school": {k: "" for k in ["region", "division", "district", "school", "address", "schoolYear", "teacher",
                               "principal"]},
    "section": {"name": "Sample Section"},
    "draft": False,
    "periods": [{"key": "bosy", "label": "BoSY"}, {"key": "eosy", "label": "EoSY"}],
    "domains": DOMAINS,
    "pupils": [pupil],
}
print(json.dumps(payload, indent=1))
