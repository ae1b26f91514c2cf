"""Motor imagery: two imagined movements told apart from EEG.

Each synthetic trial is two seconds of 250 Hz EEG from nine electrodes. A mu rhythm sits on
two sources, one over each hemisphere; imagining the left hand weakens the right-hemisphere
rhythm and imagining the right hand the left-hemisphere one (event-related
desynchronisation). The trials go two ways:

1. band-pass 8-30 Hz -> common average reference -> AdaptiveCsp -> log-variance -> Lda
   (the first CSP filter should pass more of the left-hand trials, the last more of the
   right-hand ones);
2. the same filtered trials as covariance matrices -> MdmClassifier, and -> recenter by the
   training mean -> TangentSpace at the identity, with a linear classifier on the (whitened)
   tangent vectors.

Both are trained on 60 trials and scored on 40 held-out ones.
"""
import numpy as np

import vantelis as vtl

rng = np.random.default_rng(7)
fs, electrodes, n_samples = 250.0, 9, 500
n_train, n_test = 60, 40
t = np.arange(n_samples) / fs
mixing = rng.standard_normal((electrodes, 4))        # 4 sources seen through 9 electrodes


def make_trial(label):
    """One trial (samples, electrodes), float32: label 0 = left hand, 1 = right hand."""
    left_mu, right_mu = (1.0, 0.5) if label == 0 else (0.5, 1.0)
    phase = rng.uniform(0, 2 * np.pi, 2)
    sources = np.column_stack([
        left_mu * np.sin(2 * np.pi * 10.0 * t + phase[0]),    # left-hemisphere mu
        right_mu * np.sin(2 * np.pi * 11.0 * t + phase[1]),   # right-hemisphere mu
        3.0 * rng.standard_normal(n_samples),                  # broadband background
        3.0 * rng.standard_normal(n_samples),
    ])
    eeg = sources @ mixing.T + 0.5 * rng.standard_normal((n_samples, electrodes))
    return eeg.astype(np.float32)


labels = np.array([i % 2 for i in range(n_train + n_test)], dtype=np.int64)
raw = [make_trial(label) for label in labels]

# Band-pass each electrode (an IirFilter, its history cleared for every trial), then CAR.
# After CAR the nine channels sum to zero, so one of them says nothing the others do not:
# the last is dropped, which keeps the covariance matrices of the eight left full rank, as
# CSP and the Riemannian classifiers need.
bands = vtl.IirFilter.butterworth_bandpass(fs, 8.0, 30.0, order=4)
car = vtl.CAR(electrodes)
channels = electrodes - 1
trials = []
for trial in raw:
    filtered = np.empty_like(trial)
    for e in range(electrodes):
        bands.reset()
        filtered[:, e] = bands.process(np.ascontiguousarray(trial[:, e]))
    trials.append(car.process(filtered)[:, :channels].astype(np.float64))
trials = np.stack(trials)                                 # (trials, samples, channels)
train, test = slice(0, n_train), slice(n_train, None)

# Road 1: CSP filters from the training trials, log-variance features, shrinkage LDA.
csp = vtl.AdaptiveCsp(channels=channels, filters=4)
for trial, label in zip(trials[train], labels[train]):
    (csp.update_class1 if label == 0 else csp.update_class2)(trial)
csp.recompute_filters()


def log_variance(trial):
    return np.log(csp.apply_block(trial).var(axis=0))


features = np.array([log_variance(trial) for trial in trials])
left, right = features[test][labels[test] == 0], features[test][labels[test] == 1]
first_ratio = np.exp(left[:, 0].mean() - right[:, 0].mean())
last_ratio = np.exp(right[:, 3].mean() - left[:, 3].mean())
print(f"on held-out trials the first CSP filter passes {first_ratio:.1f} times more variance "
      f"for the left hand, the last {last_ratio:.1f} times more for the right hand")
if first_ratio < 2.0 or last_ratio < 2.0:
    raise SystemExit("the CSP filters do not favour one class each")
lda = vtl.Lda(features=4, shrinkage=0.05)
lda.fit(features[train], labels[train])
csp_accuracy = lda.score(features[test], labels[test])
print(f"CSP + LDA accuracy on {n_test} held-out trials: {csp_accuracy:.2f}")

# Road 2: the same trials as covariance matrices.
covariances = np.array([np.cov(trial.T) for trial in trials])
mdm = vtl.MdmClassifier(channels)
mdm.fit(covariances[train], labels[train])
mdm_accuracy = mdm.score(covariances[test], labels[test])
print(f"MDM accuracy on the same held-out trials:    {mdm_accuracy:.2f}")

# Whitened tangent vectors, as TangentSpace's docstring gives them: the matrices recentred by
# the training mean, then taken at the identity. They have no units, so the fixed penalty of
# the ridge below means the same whatever the units of the EEG. Raw tangent vectors carry the
# units of the covariance: with these trials multiplied by 1e-3 or 1e-6, the ridge on the raw
# vectors scored 0.68, on these 1.00.
tangent = vtl.TangentSpace(channels)
tangent.fit(np.eye(channels))
reference = vtl.frechet_mean(covariances[train])
vectors = np.array([tangent.transform(c) for c in vtl.recenter(covariances, reference)])
# Any linear classifier can take the tangent vectors; here a ridge least-squares fit in NumPy.
design = np.column_stack([vectors, np.ones(len(vectors))])
weights = np.linalg.solve(design[train].T @ design[train] + np.eye(design.shape[1]),
                          design[train].T @ (2.0 * labels[train] - 1.0))
tangent_accuracy = float(np.mean((design[test] @ weights > 0) == labels[test]))
print(f"Tangent space ({tangent.vector_length} values a trial) + ridge accuracy: "
      f"{tangent_accuracy:.2f}")

for name, accuracy in [("CSP + LDA", csp_accuracy), ("MDM", mdm_accuracy),
                       ("tangent space", tangent_accuracy)]:
    if accuracy < 0.85:
        raise SystemExit(f"{name} separated the two imagined movements in only "
                         f"{accuracy:.0%} of the held-out trials")
